#include "app/call_router.h"

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "app/app_command.h"
#include "app/json_payload.h"
#include "host/bridge/bridge_wire.h"

namespace cadra::app {
namespace {

void route_granted(CommandCall& call, const Grant& grant, const CallRoutes& routes) {
  if (grant.plugin.empty()) {
    if (!routes.dispatcher.dispatch_command(call)) call.answer.reject("Command " + call.command + " not found");
    return;
  }
  if (grant.framework_plugin) {
    if (!parse_json_payload(call)) return;
    if (!routes.framework_commands || !routes.framework_commands(call, grant)) {
      call.answer.reject("Command " + call.command + " is not supported on this platform");
    }
    return;
  }
  const Plugin* plugin = routes.plugins.find(grant.plugin);
  if (!plugin) {
    call.answer.reject("plugin " + grant.plugin + " not found");
    return;
  }
  if (!plugin->takes_json_text && !parse_json_payload(call)) return;
  if (!plugin->handler || !plugin->handler(call, grant)) {
    call.answer.reject("Command " + grant.command + " not found");
  }
}

}  // namespace

void route_call(CommandCall call, const CallRoutes& routes) {
  try {
    auto grant = check_call(routes.capability, call.command, call.origin);
    if (!grant) {
      call.answer.reject(grant.error());
      return;
    }
    route_granted(call, *grant, routes);
  } catch (const std::bad_alloc&) {
    // A destination that took the call over has answered it as it went; a
    // call still here gets the text of one whose memory could not be had.
    call.answer.reject(host::bridge::out_of_memory_text(call.command));
  } catch (const std::exception& reason) {
    call.answer.reject("Command " + call.command + " failed: " + reason.what());
  }
}

bool parsed_while_routing(const CommandCall& call, const CallRoutes& routes) {
  if (!std::holds_alternative<JsonText>(call.payload)) return false;
  auto grant = check_call(routes.capability, call.command, call.origin);
  if (!grant) return false;
  if (grant->plugin.empty()) {
    auto command = find_app_command(call.command);
    return command && command_kind(*command) == CommandKind::inline_call;
  }
  if (grant->framework_plugin) return true;
  const Plugin* plugin = routes.plugins.find(grant->plugin);
  return plugin && !plugin->takes_json_text;
}

}  // namespace cadra::app
