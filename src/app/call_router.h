#pragma once
// Where each page call goes once the bridge has it: the capability check
// first, then the application's commands, a registered plugin, or the
// framework's built-in plugins. Every refusal is an answer to that one call.
#include "app/capability.h"
#include "app/command_call.h"
#include "app/dispatcher.h"
#include "app/plugin_registry.h"

namespace cadra::app {

struct CallRoutes {
  const ResolvedCapability& capability;
  const PluginRegistry& plugins;
  const CommandDispatcher& dispatcher;
  // Runs the granted commands of the framework's built-in plugins ("event",
  // "window", "app", ...), with the contract of `PluginCommandHandler`. A
  // granted framework command that it does not handle (or every one, when
  // unset) is answered "Command <name> is not supported on this platform".
  PluginCommandHandler framework_commands;
};

// Where a call goes, decided once: the capability's grant or refusal, and
// whether the destination parses the call's JSON text on the thread that
// routes it (an inline application command, a framework command, a plugin
// command whose handler does not read the text itself). A refused call and
// one whose destination parses on a thread of its own do not.
struct CallPlan {
  Result<Grant> grant;
  bool parses_text_when_routed = false;
};
CallPlan plan_call(const CommandCall& call, const CallRoutes& routes);

// Hands the call on as planned:
// - a refused call: "Command <name as sent> not allowed by ACL";
// - an application command: to the dispatcher, else "Command <name> not
//   found";
// - a framework plugin's command: to `framework_commands`;
// - another plugin's command: "plugin <plugin> not found" when no plugin of
//   that name is registered, "Command <command> not found" when its handler
//   does not take it.
// A JsonText payload goes to the dispatcher, and to a plugin command that
// takes JSON text, as it is; for any other destination it is parsed first,
// after the checks, so that a refused call costs nothing for its length.
// Runs on the thread that delivers page calls; the call is answered there or
// by whatever took it. A destination that throws does not end the program:
// a call it has not answered is answered "Command <name> could not be
// received: out of memory" when memory ran out, else "Command <name> failed:
// <reason>".
void route_call(CommandCall call, const CallPlan& plan, const CallRoutes& routes);
// Plans the call and routes it.
void route_call(CommandCall call, const CallRoutes& routes);

}  // namespace cadra::app
