# The call path of page commands: the answer channel, argument decoding, the
# application's command dispatcher, the capability and its check, the plugin
# registry and the router. Pure code: builds and tests without a display.
file(READ ${CMAKE_CURRENT_LIST_DIR}/opener_link_script.js CADRA_OPENER_LINK_SCRIPT)
configure_file(${CMAKE_CURRENT_LIST_DIR}/opener_link_script.cc.in
               ${CMAKE_CURRENT_BINARY_DIR}/opener_link_script.cc @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/opener_link_script.js)

add_library(cadra_dispatch STATIC
  ${CMAKE_CURRENT_LIST_DIR}/answer_channel.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_command.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_plugins.cc
  ${CMAKE_CURRENT_LIST_DIR}/argument_decoder.cc
  ${CMAKE_CURRENT_LIST_DIR}/call_router.cc
  ${CMAKE_CURRENT_LIST_DIR}/call_sequence.cc
  ${CMAKE_CURRENT_LIST_DIR}/capability.cc
  ${CMAKE_CURRENT_LIST_DIR}/capability_table.cc
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cc
  ${CMAKE_CURRENT_LIST_DIR}/glob_pattern.cc
  ${CMAKE_CURRENT_LIST_DIR}/json_payload.cc
  ${CMAKE_CURRENT_LIST_DIR}/plugin_registry.cc
  ${CMAKE_CURRENT_LIST_DIR}/zoom_commands.cc
  ${CMAKE_CURRENT_BINARY_DIR}/opener_link_script.cc
)
target_include_directories(cadra_dispatch PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(cadra_dispatch PUBLIC cadra_util cadra_bridge nlohmann_json::nlohmann_json)
