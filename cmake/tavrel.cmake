# Project-wide compiler settings and the helpers every module uses.

add_compile_options(-Wall -Wextra -Wpedantic -Wno-unused-parameter)

# Line tables are enough for stack traces and keep Asio/Beast-heavy units
# cheap to compile.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "" FORCE)

if(TAVREL_FUZZ)
  # One build serves both the sanitizer tests and the fuzz targets: every
  # library is instrumented for both, and only the fuzz targets link
  # libFuzzer itself (tavrel_fuzz_target); the tests' coverage hooks stay
  # the sanitizer runtime's empty ones.
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAVREL_FUZZ needs clang (libFuzzer)")
  endif()
  set(TAVREL_SANITIZE ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
  # scripts/fuzz.sh builds every target through this one.
  add_custom_target(fuzz_targets)
endif()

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
  add_dependencies(fuzz_targets tavrel_fuzz_${name})
endfunction()

# Every target whose code is compiled against Asio (it links tavrel_asio
# itself or through a library's public dependencies) reuses the one
# precompiled Asio/Beast header of pkg/base, so that no target has to be
# listed by hand. It keeps the parsing of those headers out of each unit;
# most of a unit's time is still instantiating and optimising the coroutine
# code. Targets with Qt are left out (their code is compiled
# position-independent, which the header is not).
function(_tavrel_link_closure target out)
  set(seen ${${out}})
  get_target_property(direct ${target} LINK_LIBRARIES)
  set(queue)
  if(direct)
    list(APPEND queue ${direct})
  endif()
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<" OR NOT TARGET ${item} OR item IN_LIST seen)
      continue()  # generator expressions: $<LINK_ONLY:...> carries no compile settings
    endif()
    list(APPEND seen ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
    endif()
    get_target_property(iface ${item} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND queue ${iface})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(_tavrel_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _tavrel_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(_tavrel_reuse_asio_pch)
  if(NOT TARGET tavrel_asio_pch)
    return()
  endif()
  _tavrel_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR t MATCHES "^tavrel_asio(_pch)?$")
      continue()
    endif()
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(automoc ${t} AUTOMOC)
    if(reused OR automoc)
      continue()
    endif()
    set(closure)
    _tavrel_link_closure(${t} closure)
    list(FILTER closure INCLUDE REGEX "^(tavrel_asio|Qt6::.*)$")
    if(closure STREQUAL "tavrel_asio")
      target_precompile_headers(${t} REUSE_FROM tavrel_asio_pch)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tavrel_reuse_asio_pch)
