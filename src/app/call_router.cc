/*
 * Decides where a page call goes and hands it there. `plan_call` runs the capability check and
 * works out whether the destination will parse a JSON text payload on the routing thread;
 * `route_call` then delivers the call as planned, so that the plan can be made ahead, and the call
 * routed later, by a caller.
 */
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

void route_granted(CommandCall& call, const Grant& grant, bool parse_text, const CallRoutes& routes) {
  // An empty plugin name in the grant means an application command, which gets its payload
  // unparsed.
  if (grant.plugin.empty()) {
    if (!routes.dispatcher.dispatch_command(call)) call.answer.reject("Command " + call.command + " not found");
    return;
  }
  // Parsing happens after the grant is known and before any plugin lookup; a failed parse has
  // already answered the call.
  if (parse_text && !parse_json_payload(call)) return;
  if (grant.framework_plugin) {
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
  if (!plugin->handler || !plugin->handler(call, grant)) {
    call.answer.reject("Command " + grant.command + " not found");
  }
}

}  // namespace

CallPlan plan_call(const CommandCall& call, const CallRoutes& routes) {
  CallPlan plan{check_call(routes.capability, call.command, call.origin)};
  // A refused call or a payload that is not JSON text needs no parse decision, leaving the flag
  // false.
  if (!plan.grant || !std::holds_alternative<JsonText>(call.payload)) return plan;
  const Grant& grant = *plan.grant;
  if (grant.plugin.empty()) {
    // The dispatcher parses where the command runs: here for an inline one.
    auto command = find_app_command(call.command);
    plan.parses_text_when_routed = command && command_kind(*command) == CommandKind::inline_call;
  } else if (grant.framework_plugin) {
    plan.parses_text_when_routed = true;
  } else {
    const Plugin* plugin = routes.plugins.find(grant.plugin);
    // An unknown plugin leaves the flag false, since routing will reject it without parsing.
    plan.parses_text_when_routed = plugin && !plugin->takes_json_text(grant.command);
  }
  return plan;
}

void route_call(CommandCall call, const CallPlan& plan, const CallRoutes& routes) {
  try {
    if (!plan.grant) {
      call.answer.reject(plan.grant.error());
      return;
    }
    route_granted(call, *plan.grant, plan.parses_text_when_routed, routes);
  } catch (const std::bad_alloc&) {
    // A destination that took the call over has answered it as it went; a
    // call still here gets the text of one whose memory could not be had.
    call.answer.reject(host::bridge::out_of_memory_text(call.command));
  } catch (const std::exception& reason) {
    call.answer.reject("Command " + call.command + " failed: " + reason.what());
  }
}

void route_call(CommandCall call, const CallRoutes& routes) {
  try {
    // A memory failure during planning is answered the same way as one during routing.
    CallPlan plan = plan_call(call, routes);
    route_call(std::move(call), plan, routes);
  } catch (const std::bad_alloc&) {
    call.answer.reject(host::bridge::out_of_memory_text(call.command));
  }
}

}  // namespace cadra::app
