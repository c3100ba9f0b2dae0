#include "app/call_router.h"

#include <string>
#include <utility>

#include "app/json_payload.h"

namespace cadra::app {

void route_call(CommandCall call, const CallRoutes& routes) {
  auto grant = check_call(routes.capability, call.command, call.origin);
  if (!grant) {
    call.answer.reject(grant.error());
    return;
  }
  if (grant->plugin.empty()) {
    if (!routes.dispatcher.dispatch_command(call)) call.answer.reject("Command " + call.command + " not found");
    return;
  }
  if (grant->framework_plugin) {
    if (!parse_json_payload(call)) return;
    if (!routes.framework_commands || !routes.framework_commands(call, *grant)) {
      call.answer.reject("Command " + call.command + " is not supported on this platform");
    }
    return;
  }
  const Plugin* plugin = routes.plugins.find(grant->plugin);
  if (!plugin) {
    call.answer.reject("plugin " + grant->plugin + " not found");
    return;
  }
  if (!plugin->takes_json_text && !parse_json_payload(call)) return;
  if (!plugin->handler || !plugin->handler(call, *grant)) {
    call.answer.reject("Command " + grant->command + " not found");
  }
}

}  // namespace cadra::app
