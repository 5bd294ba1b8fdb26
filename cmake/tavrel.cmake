# Project-wide compiler settings and the helpers every module uses.

add_compile_options(-Wall -Wextra -Wpedantic -Wno-unused-parameter)

# Line tables are enough for stack traces and keep Asio/Beast-heavy units
# cheap to compile.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "" FORCE)

if(TAVREL_SANITIZE)
  # Unoptimised: the sanitizers find the same faults, and optimising
  # instrumented coroutine code costs several times the compile time.
  # The dynamic-type check (vptr) is left out: GCC's version reports Beast's
  # composed operations as they are constructed in stack memory that held
  # another object, before their own vptr is set, and ends the program there.
  add_compile_options(-O0 -g1 -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TAVREL_SANITIZE_THREAD)
  # For the code that runs on the multi-threaded pool; lightly optimised
  # because TSan's own cost multiplies an unoptimised build's.
  # TSan does not model std::atomic_thread_fence, and Asio's reference counts
  # release with fetch_sub and acquire with a fence: every executor freed on
  # another thread than its last user would be reported. Without its
  # std::atomic support Asio counts with acquire-release operations, which
  # TSan follows; its remaining fenced blocks sit inside the io_context's
  # locks and only draw a warning per unit.
  add_compile_options(-O1 -g1 -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_link_options(-fsanitize=thread)
endif()

# tavrel_library(<target> SOURCES ... [DEPS ...])
# One static library per package; its public include root is the repository
# root, so headers are included by their package path.
function(tavrel_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# tavrel_test(<target> SOURCES ... [DEPS ...])
# A GoogleTest executable beside the module it tests, registered with CTest.
# Tests run in their own build folder so files they write stay out of the tree.
function(tavrel_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # The variables reach the tests through `cmake -E env`: a list given as the
  # ENVIRONMENT property through gtest_discover_tests is split into separate
  # arguments, so only its first entry would arrive.
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;TAVREL_DEPLOYMENT=${PROJECT_BINARY_DIR}/deployment.json;TAVREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${ARG_PROPERTIES})
endfunction()

# tavrel_fuzz_target(<name> SOURCES ... [DEPS ...])
# A libFuzzer target tavrel_fuzz_<name> (TAVREL_FUZZ builds only). Its seeds
# live in the folder fuzz/seeds/<name> beside it; scripts/fuzz.sh runs it.
function(tavrel_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(tavrel_fuzz_${name} ${ARG_SOURCES})
  target_link_options(tavrel_fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(tavrel_fuzz_${name} PRIVATE ${ARG_DEPS})
endfunction()
