# The shell's core: the page's commands, the device posture, the log archive
# and the platform layer. Qt Core only (no widgets), so it builds and its
# tests run without a display.

set(_shell_src ${CMAKE_CURRENT_LIST_DIR})

tavrel_library(tavrel_shell_core
  SOURCES
    ${_shell_src}/platform/platform.cpp
    ${_shell_src}/platform/linux/processes.cpp
    ${_shell_src}/platform/linux/system_records.cpp
    ${_shell_src}/platform/linux/icmp.cpp
    ${_shell_src}/platform/linux/end_requests.cpp
    ${_shell_src}/utils/log_targets.cpp
    ${_shell_src}/utils/debug_text.cpp
    ${_shell_src}/utils/window_shadow.cpp
    ${_shell_src}/utils/installed_software.cpp
    ${_shell_src}/utils/port_list.cpp
    ${_shell_src}/utils/free_port.cpp
    ${_shell_src}/utils/child_process.cpp
    ${_shell_src}/utils/zip_writer.cpp
    ${_shell_src}/utils/log_archive.cpp
    ${_shell_src}/client/windows/posture.cpp
    ${_shell_src}/main/commands.hpp
    ${_shell_src}/main/commands.cpp
  DEPS Qt6::Core tavrel_base tavrel_deployment)
set_target_properties(tavrel_shell_core PROPERTIES AUTOMOC ON)

tavrel_test(tavrel_shell_platform_test
  SOURCES ${_shell_src}/platform/linux/linux_platform_test.cpp
  DEPS tavrel_shell_core)
tavrel_test(tavrel_shell_posture_test
  SOURCES ${_shell_src}/client/windows/posture_test.cpp
  DEPS tavrel_shell_core)
tavrel_test(tavrel_shell_log_archive_test
  SOURCES ${_shell_src}/utils/log_archive_test.cpp
  DEPS tavrel_shell_core)
tavrel_test(tavrel_shell_child_process_test
  SOURCES ${_shell_src}/utils/child_process_test.cpp
  DEPS tavrel_shell_core)
tavrel_test(tavrel_shell_commands_test
  SOURCES ${_shell_src}/main/commands_test.cpp
  DEPS tavrel_shell_core tavrel_test_netns)
tavrel_test(tavrel_shell_netns_test
  SOURCES ${_shell_src}/platform/linux/icmp_netns_test.cpp
  DEPS tavrel_shell_core
  PROPERTIES RUN_SERIAL TRUE)

# Tests through the real page bridge, once the shell program exists: the
# commands as the page calls them, under the shell's browser-level harness.
add_executable(tavrel_shell_idle_program ${_shell_src}/platform/testing/idle_program.cpp)
function(_tavrel_shell_command_page_tests)
  if(NOT TARGET Tavrel OR NOT TAVREL_NODE)
    return()
  endif()
  tavrel_shell_page_test(commands TIMEOUT 300 ENVIRONMENT
    "TAVREL_SHELL=$<TARGET_FILE:Tavrel>;TAVREL_IDLE_PROGRAM=$<TARGET_FILE:tavrel_shell_idle_program>;TAVREL_DEPLOYMENT=${PROJECT_BINARY_DIR}/deployment.json;TAVREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
cmake_language(DEFER CALL _tavrel_shell_command_page_tests)
