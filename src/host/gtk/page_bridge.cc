#include "host/gtk/page_bridge.h"

#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <unordered_map>

#include <openssl/crypto.h>

#include "host/bridge/bridge_wire.h"
#include "host/bridge/extension_link.h"
#include "host/bridge/held_account.h"
#include "host/bridge/page_links.h"
#include "host/gtk/delivery_order.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/web_extension_directory.h"
#include "util/random.h"

namespace cadra::host::gtk {
namespace {

using bridge::DeliveryKind;
using bridge::ExtensionLink;
using bridge::PayloadKind;
using bridge::WireCall;

// Sent by a web process to one of its pages' views: the first asks for a
// link, the second binds the page to the link its token names.
constexpr char kConnectMessage[] = "cadra-bridge-connect";
constexpr char kBindMessage[] = "cadra-bridge-page";

bool keys_match(const std::string& sent, const std::string& expected) {
  return sent.size() == expected.size() && CRYPTO_memcmp(sent.data(), expected.data(), sent.size()) == 0;
}

// The page bridge's shared state, and the owner of its links: it decides
// which calls a link may take and where they go, with what only the engine
// knows (the pages of the web views).
struct Bridge final : bridge::LinkOwner {
  GtkHost* host;
  std::string invoke_key;
  BridgeRouter router;
  DocumentsLeft documents_left;
  // Page ids seen in calls, with the web view that showed the page then.
  // Checked against the host on every use: a label may go and come back.
  std::unordered_map<uint64_t, std::pair<std::string, WebKitWebView*>> pages;
  // Live links by number, normally one per web process (at most one for
  // each of its pages, page_links.h); a link leaves when its socket ends.
  std::unordered_map<uint64_t, std::shared_ptr<ExtensionLink>> links;
  // The link that serves each page, as the page's own view bound it.
  bridge::PageLinks page_links;
  // The unanswered calls of each window's web process, over all its links.
  bridge::HeldAccounts accounts;

  Bridge(GtkHost* host, std::string invoke_key, BridgeRouter router, DocumentsLeft documents_left)
      : host(host), invoke_key(std::move(invoke_key)), router(std::move(router)),
        documents_left(std::move(documents_left)) {}

  std::optional<std::string> caller_of(uint64_t link, const WireCall& head) override;
  void route(ExtensionLink& link, WireCall wire, const std::string& webview, bridge::DocumentLeft document_left,
             bridge::HeldShare held) override;
  void document_left(const std::string& webview) override {
    if (documents_left) documents_left(webview);
  }
  void link_ended(uint64_t link) override {
    page_links.close(link);
    links.erase(link);
  }
};

// The web view whose page has this id, or nothing. Main thread.
std::optional<std::pair<std::string, WebKitWebView*>> webview_of_page(Bridge& bridge, uint64_t page) {
  if (auto known = bridge.pages.find(page); known != bridge.pages.end()) {
    auto& [label, view] = known->second;
    if (bridge.host->webview_widget(label) == view && webkit_web_view_get_page_id(view) == page) return known->second;
    bridge.pages.erase(known);
  }
  for (const std::string& label : bridge.host->webview_labels()) {
    WebKitWebView* view = bridge.host->webview_widget(label);
    if (view && webkit_web_view_get_page_id(view) == page) {
      return bridge.pages.insert_or_assign(page, std::make_pair(label, view)).first->second;
    }
  }
  return std::nullopt;
}

// A call with this process's key for a page whose own view bound it to this
// link comes from that page's web view.
std::optional<std::string> Bridge::caller_of(uint64_t link, const WireCall& head) {
  if (!keys_match(head.key, invoke_key) || !page_links.holds(link, head.page)) return std::nullopt;
  auto caller = webview_of_page(*this, head.page);
  if (!caller) return std::nullopt;
  return caller->first;
}

void Bridge::route(ExtensionLink& link, WireCall wire, const std::string& webview, bridge::DocumentLeft document_left,
                   bridge::HeldShare held) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  BridgeReply reply = [answered, host = host, link = link.weak_from_this(), id = wire.id, label = webview,
                       view = host->webview_widget(webview), page = wire.page,
                       held = std::move(held)](bool ok, nlohmann::ordered_json value) {
    if (answered->exchange(true)) return;
    send_in_order([host, link, id, label, view, page, held, ok, value = std::move(value)] {
      // The call's bytes leave its web process's account whether or not
      // the link that took it still lives.
      held.release();
      auto alive = link.lock();
      if (!alive) return;
      if (host->webview_widget(label) != view || webkit_web_view_get_page_id(view) != page) return;
      alive->send_answer(id, ok, value);
    });
  };
  // From here on the call is taken: a failure answers it, once.
  try {
    BridgeCall call;
    call.command = wire.command;
    call.webview = webview;
    call.window = host->window_of_webview(call.webview).value_or("");
    // The extension gives its function only to main frames of app-origin
    // documents.
    call.local = true;
    call.document_left = std::move(document_left);
    if (wire.kind == PayloadKind::raw) {
      for (auto& [name, value] : wire.headers) {
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
        call.headers[lower] = std::move(value);
      }
      call.payload = std::move(wire.payload);
    } else {
      call.payload = UnparsedJson{std::move(wire.payload)};
    }
    router(std::move(call), reply);
  } catch (const std::bad_alloc&) {
    // The call could not be taken whole: it alone is refused, and the link
    // goes on with the next one.
    reply(false, bridge::out_of_memory_text(wire.command));
  }
}

void end_links(Bridge& bridge, const std::vector<uint64_t>& numbers) {
  for (uint64_t number : numbers) {
    if (auto found = bridge.links.find(number); found != bridge.links.end()) found->second->end();
  }
}

// A page's web process asks for its socket through the page's view: the
// program keeps one end and hands the other over in the reply, with the
// token that binds the process's other pages to the link. The link joins
// the account of the view's window, whose views share the web process
// (held_account.h). A refusal (no window, no socket, no memory) replies
// without a socket.
void open_link(Bridge& bridge, WebKitWebView* view, uint64_t page, WebKitUserMessage* message) {
  auto refuse = [message] { webkit_user_message_send_reply(message, webkit_user_message_new(kConnectMessage, nullptr)); };
  auto caller = webview_of_page(bridge, page);
  auto window = caller && caller->second == view ? bridge.host->window_of_webview(caller->first) : std::nullopt;
  int ends[2];
  if (!window || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) < 0) return refuse();
  std::shared_ptr<ExtensionLink> link;
  std::optional<uint64_t> number;
  std::string token;
  try {
    static constexpr char kHex[] = "0123456789abcdef";
    for (uint8_t byte : random_bytes<16>()) {
      token += kHex[byte >> 4];
      token += kHex[byte & 15];
    }
    auto account = bridge.accounts.join(*window);
    bridge.links.reserve(bridge.links.size() + 1);
    auto opened = bridge.page_links.open(page, token);
    number = opened.link;
    link = std::make_shared<ExtensionLink>(bridge, ends[0], opened.link, std::move(account));
    end_links(bridge, opened.replaced);
    bridge.links.emplace(opened.link, link);
    link->start();
  } catch (const std::bad_alloc&) {
    // This runs inside a signal of the view: nothing may unwind into it.
    // Without a link the process has no socket and asks again later; the
    // page it named keeps its former link, if any, or none.
    if (link) {
      link->end();
    } else {
      ::close(ends[0]);
      if (number) bridge.page_links.close(*number);
    }
    ::close(ends[1]);
    return refuse();
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);
  webkit_user_message_send_reply(
      message, webkit_user_message_new_with_fd_list(kConnectMessage, g_variant_new_string(token.c_str()), fds));
  g_object_unref(fds);
}

// A message from the extension to a page's view; the page is the view's.
bool on_view_message(Bridge& bridge, WebKitWebView* view, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  const uint64_t page = webkit_web_view_get_page_id(view);
  if (g_strcmp0(name, kConnectMessage) == 0) {
    open_link(bridge, view, page, message);
    return true;
  }
  if (g_strcmp0(name, kBindMessage) != 0) return false;
  GVariant* token = webkit_user_message_get_parameters(message);
  std::optional<std::vector<uint64_t>> replaced;
  try {
    if (token && g_variant_is_of_type(token, G_VARIANT_TYPE_STRING)) {
      replaced = bridge.page_links.bind(page, g_variant_get_string(token, nullptr));
    }
  } catch (const std::bad_alloc&) {
    // This runs inside a signal of the view: the binding is refused
    // instead, and the page's calls go on over the link that held it.
    replaced.reset();
  }
  if (replaced) end_links(bridge, *replaced);
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(kBindMessage, g_variant_new_boolean(replaced.has_value())));
  return true;
}

}  // namespace

Result<void> install_page_bridge(WebKitWebContext* context, GtkHost& host, std::string invoke_key,
                                 BridgeRouter router, DocumentsLeft documents_left) {
  auto directory = web_extension_directory();
  if (!directory) return error(directory.error());
  auto* bridge = new Bridge(&host, std::move(invoke_key), std::move(router), std::move(documents_left));
  host.set_page_sender([bridge](uint64_t page, DeliveryKind kind, std::string_view name, std::string_view json) {
    auto number = bridge->page_links.link_of(page);
    auto found = number ? bridge->links.find(*number) : bridge->links.end();
    return found != bridge->links.end() && found->second->send_to_page(page, kind, name, json);
  });
  host.set_view_messages(
      [bridge](WebKitWebView* view, WebKitUserMessage* message) { return on_view_message(*bridge, view, message); });
  webkit_web_context_set_web_extensions_directory(context, directory->c_str());
  return {};
}

void send_channel_message(GtkHost& host, const std::string& webview, const std::string& channel_id,
                          const nlohmann::ordered_json& message) {
  host.send_to_page(webview, DeliveryKind::channel, channel_id,
                    message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace cadra::host::gtk
