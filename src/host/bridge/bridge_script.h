#pragma once
// The page bridge: a script injected at document start into every top
// document. It sets itself up only in pages of the app origin, where it takes
// the native function the bridge's web process extension put on the window
// (window.__CADRA_IPC__, removed at once) and publishes
// window.__CADRA_HOST__ (invoke, invokeData, listen, channel). Each call carries the
// invoke key and the command name exactly as given; the key lives only in
// the script's closure, never on a global.
#include <string>
#include <string_view>

namespace cadra::host {

std::string bridge_script(std::string_view invoke_key);

// The page-side entry points the native side evaluates to deliver an event
// or a channel message.
std::string event_delivery_script(std::string_view event, const std::string& payload_json);
std::string channel_delivery_script(std::string_view channel_id, const std::string& message_json);

}  // namespace cadra::host
