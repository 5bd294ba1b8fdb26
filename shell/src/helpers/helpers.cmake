# The tunnel helpers the shell starts beside itself: `vpn` (WireGuard through
# wg-quick) and the `v2ray` shim (hands over to the installed V2Ray core).
# Plain C++, no Qt; both land in the shell's own build folder.

set(_helpers_src ${CMAKE_CURRENT_LIST_DIR})

tavrel_library(tavrel_helpers_common
  SOURCES ${_helpers_src}/common/programs.cpp ${_helpers_src}/common/value_forms.cpp
  DEPS tavrel_base)
tavrel_library(tavrel_vpn_helper_core
  SOURCES ${_helpers_src}/vpn/wg_config.cpp ${_helpers_src}/vpn/tunnel.cpp
  DEPS tavrel_helpers_common)
tavrel_library(tavrel_v2ray_shim_core
  SOURCES ${_helpers_src}/v2ray/core.cpp ${_helpers_src}/v2ray/transport_config.cpp
  DEPS tavrel_helpers_common nlohmann_json::nlohmann_json)

add_executable(tavrel_vpn_helper ${_helpers_src}/vpn/main.cpp)
target_link_libraries(tavrel_vpn_helper PRIVATE tavrel_vpn_helper_core)
add_executable(tavrel_v2ray_shim ${_helpers_src}/v2ray/main.cpp)
target_link_libraries(tavrel_v2ray_shim PRIVATE tavrel_v2ray_shim_core)
set_target_properties(tavrel_vpn_helper PROPERTIES OUTPUT_NAME vpn RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_target_properties(tavrel_v2ray_shim PROPERTIES OUTPUT_NAME v2ray RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

set(_helper_programs
  TAVREL_VPN_HELPER="$<TARGET_FILE:tavrel_vpn_helper>"
  TAVREL_V2RAY_SHIM="$<TARGET_FILE:tavrel_v2ray_shim>")

tavrel_test(tavrel_helpers_test
  SOURCES
    ${_helpers_src}/common/programs_test.cpp
    ${_helpers_src}/vpn/wg_config_test.cpp
    ${_helpers_src}/vpn/tunnel_test.cpp
    ${_helpers_src}/v2ray/core_test.cpp
  DEPS tavrel_vpn_helper_core tavrel_v2ray_shim_core)
target_compile_definitions(tavrel_helpers_test PRIVATE ${_helper_programs})
add_dependencies(tavrel_helpers_test tavrel_vpn_helper tavrel_v2ray_shim)

# As root in network namespaces the tests make (testing/netns); skipped
# without the rights to make them.
tavrel_test(tavrel_vpn_netns_test
  SOURCES ${_helpers_src}/vpn/tunnel_netns_test.cpp
  DEPS tavrel_helpers_common tavrel_test_netns)
target_compile_definitions(tavrel_vpn_netns_test PRIVATE ${_helper_programs})
add_dependencies(tavrel_vpn_netns_test tavrel_vpn_helper)

# The shim started in a test's namespace and stopped by the shell's own kill
# by name.
if(TARGET tavrel_shell_core)
  tavrel_test(tavrel_v2ray_netns_test
    SOURCES ${_helpers_src}/v2ray/shim_netns_test.cpp
    DEPS tavrel_shell_core tavrel_helpers_common tavrel_test_netns)
  target_compile_definitions(tavrel_v2ray_netns_test PRIVATE ${_helper_programs})
  add_dependencies(tavrel_v2ray_netns_test tavrel_v2ray_shim)
endif()
