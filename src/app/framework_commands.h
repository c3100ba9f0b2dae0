#pragma once
// The granted commands of the framework's built-in plugins that pages rely
// on: "event" listen/unlisten, "window" start_dragging and
// internal_toggle_maximize (how the undecorated window is moved and maximised
// from its strip), and "app" name/version/identifier/host_version. Every
// other granted framework command is left to the router, which answers that
// it is not supported on this platform.
#include "app/app_config.h"
#include "app/argument_decoder.h"
#include "app/capability.h"
#include "app/plugin_registry.h"
#include "host/host.h"

namespace cadra::app {

PluginCommandHandler framework_commands(host::Host& host, const Identity& identity);

// Opens an http or https address with the desktop's default handler.
Result<void> open_with_default_handler(const std::string& url);

// Hands an address that an app web view does not show itself (a page of
// another origin at top level, a new window the user asked for) to the
// desktop's default handler, under the rules of the opener's "open_url" for
// a page of that web view: only within the scope granted to its window;
// anything else is dropped. Does not wait for the handler to start.
void open_outside_app(const ResolvedCapability& capability, const CallOrigin& origin, const std::string& url);

}  // namespace cadra::app
