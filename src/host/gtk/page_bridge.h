#pragma once
// The program's end of the page bridge. The bridge's web process extension
// (src/host/extension/) gives the main frame of every app-origin document a
// native function; each web process asks for a private socket pair through
// the view of one of its pages, and its calls arrive here over it. Each of
// its pages binds itself to that link through its own view, so a link serves
// only the pages of its own web process (bridge/page_links.h). A call carries
// this process's invoke key and the id of the calling page, which the link
// must serve; anything else is refused before a command sees it, and a page
// of another origin, in a frame or at top level, has no function to call at
// all. The host's events and channel messages for a page go over its link,
// in order with the answers.
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/byte_buffer.h"
#include "util/result.h"

namespace cadra::host::gtk {

class GtkHost;

// The JSON text of a call too large to parse on the main thread, as the
// page sent it: whoever takes the call parses it on the thread it runs on.
struct UnparsedJson {
  ByteBuffer text;
};

// JSON texts up to this size are parsed as they arrive, on the main thread.
inline constexpr size_t kParsedOnArrivalBytes = 1u << 20;

struct BridgeCall {
  std::string command;  // exactly as the page sent it
  // The JSON value the page sent (normally an object), its text when it is
  // over kParsedOnArrivalBytes, or raw bytes with the request headers (names
  // lower-case).
  std::variant<nlohmann::ordered_json, ByteBuffer, UnparsedJson> payload;
  std::map<std::string, std::string> headers;
  std::string webview;  // label of the calling web view
  std::string window;   // label of its window
  bool local = false;   // the caller is a document of the app origin
};

// Delivers the one answer of a call: success with a JSON value, or a
// rejection with a JSON value (normally a plain string). Any thread; the
// first answer wins, later ones are dropped, and so is an answer for a web
// view that has gone or shows another document by then.
using BridgeReply = std::function<void(bool ok, nlohmann::ordered_json value)>;
// Runs on the main thread, once per call, in the order the calls of one
// web process arrive.
using BridgeRouter = std::function<void(BridgeCall call, BridgeReply reply)>;

// Points the context's web processes at the extension and serves their
// calls. Call it before the first web view is created; fails when the
// extension cannot be found.
Result<void> install_page_bridge(WebKitWebContext* context, GtkHost& host, std::string invoke_key,
                                 BridgeRouter router);

// Sends one message on a channel the calling page created.
void send_channel_message(GtkHost& host, const std::string& webview, const std::string& channel_id,
                          const nlohmann::ordered_json& message);

}  // namespace cadra::host::gtk
