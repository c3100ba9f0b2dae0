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
// in order with the answers. Each link (bridge/extension_link.h) reads in
// turns that leave the main loop to input and drawing between them, and
// counts what it takes in the account of its window's web process, shared
// by all the links of that process (bridge/held_account.h).
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/bridge/extension_link.h"
#include "util/byte_buffer.h"
#include "util/result.h"

namespace cadra::host::gtk {

class GtkHost;

// The JSON text of a call as the page sent it. The bridge does not parse it:
// whoever takes the call does, once it has checked the call, on a thread
// that the text's size cannot hold up for long.
struct UnparsedJson {
  ByteBuffer text;
};

using bridge::DocumentLeft;

struct BridgeCall {
  std::string command;  // exactly as the page sent it
  // The JSON text the page sent (normally of an object), or raw bytes with
  // the request headers (names lower-case).
  std::variant<UnparsedJson, ByteBuffer> payload;
  std::map<std::string, std::string> headers;
  std::string webview;  // label of the calling web view
  std::string window;   // label of its window
  bool local = false;   // the caller is a document of the app origin
  DocumentLeft document_left;
};

// Delivers the one answer of a call: success with a JSON value, or a
// rejection with a JSON value (normally a plain string). Any thread; the
// first answer wins, later ones are dropped, and so is an answer for a web
// view that has gone or shows another document by then.
using BridgeReply = std::function<void(bool ok, nlohmann::ordered_json value)>;
// Runs on the main thread, once per call, in the order the calls of one
// web process arrive.
using BridgeRouter = std::function<void(BridgeCall call, BridgeReply reply)>;
// Runs on the main thread when a document of the web view with this label
// has left its page: its calls' `document_left` is set by then.
using DocumentsLeft = std::function<void(const std::string& webview)>;

// Points the context's web processes at the extension and serves their
// calls. Call it before the first web view is created; fails when the
// extension cannot be found.
Result<void> install_page_bridge(WebKitWebContext* context, GtkHost& host, std::string invoke_key,
                                 BridgeRouter router, DocumentsLeft documents_left);

// Sends one message on a channel the calling page created.
void send_channel_message(GtkHost& host, const std::string& webview, const std::string& channel_id,
                          const nlohmann::ordered_json& message);

}  // namespace cadra::host::gtk
