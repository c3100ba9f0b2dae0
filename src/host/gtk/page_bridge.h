#pragma once
// The native end of the page bridge: the "ipc" scheme. A call is a POST to
// ipc://localhost/<command> from a document of the app origin that carries
// this process's invoke key; anything else is refused before a command sees
// it. The engine sets the Origin header itself, so a foreign page (in a frame
// of an app page or at top level) cannot pass for an app page.
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace cadra::host::gtk {

class GtkHost;

struct BridgeCall {
  std::string command;
  // A JSON object, or raw bytes with the request headers (names lower-case).
  std::variant<nlohmann::ordered_json, std::vector<uint8_t>> payload;
  std::map<std::string, std::string> headers;
  std::string webview;  // label of the calling web view
  std::string window;   // label of its window
  bool local = false;   // the caller is a document of the app origin
};

// Delivers the one answer of a call: success with a JSON value, or a
// rejection with a JSON value (normally a plain string). Any thread; the
// first answer wins, later ones are dropped.
using BridgeReply = std::function<void(bool ok, nlohmann::ordered_json value)>;
using BridgeRouter = std::function<void(BridgeCall call, BridgeReply reply)>;

void install_page_bridge(WebKitWebContext* context, GtkHost& host, std::string invoke_key, BridgeRouter router);

// Sends one message on a channel the calling page created.
void send_channel_message(GtkHost& host, const std::string& webview, const std::string& channel_id,
                          const nlohmann::ordered_json& message);

}  // namespace cadra::host::gtk
