#include "host/gtk/page_bridge.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <unordered_map>

#include <openssl/crypto.h>

#include "host/bridge/bridge_wire.h"
#include "host/bridge/page_links.h"
#include "host/gtk/delivery_order.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/web_extension_directory.h"
#include "util/random.h"
#include "util/routing_turn.h"

namespace cadra::host::gtk {
namespace {

using bridge::CallReader;
using bridge::DeliveryKind;
using bridge::PayloadKind;
using bridge::PayloadLoss;
using bridge::WireCall;

// Sent by a web process to one of its pages' views: the first asks for a
// link, the second binds the page to the link its token names.
constexpr char kConnectMessage[] = "cadra-bridge-connect";
constexpr char kBindMessage[] = "cadra-bridge-page";

bool keys_match(const std::string& sent, const std::string& expected) {
  return sent.size() == expected.size() && CRYPTO_memcmp(sent.data(), expected.data(), sent.size()) == 0;
}

class ExtensionLink;

struct Bridge {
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

// One web process's socket. Lives on the main thread; replies, events and
// channel messages from other threads hop there first. Ends when the web
// process closes its side or a frame does not parse; what is sent to an
// ended link is dropped.
class ExtensionLink : public std::enable_shared_from_this<ExtensionLink> {
 public:
  ExtensionLink(Bridge& bridge, int socket, uint64_t number)
      : bridge_(bridge),
        socket_(socket),
        number_(number),
        // A call's payload is held only once its key and page are known:
        // a refused call has its pieces read and dropped.
        reader_(bridge::kMaxPayloadBytes, [this](const WireCall& head) { return caller_of(head).has_value(); }) {}
  ~ExtensionLink() { close_link(); }

  void start() { watch_readable(); }

  void send_answer(bridge::CallId id, bool ok, const nlohmann::ordered_json& value) {
    if (closed_) return;
    const size_t queued = outgoing_.size();
    try {
      std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      bridge::encode_answer(id, ok, text, outgoing_);
    } catch (const std::bad_alloc&) {
      // An answer too large for the memory left: the call is rejected
      // instead, and whatever part of its frame was queued goes.
      outgoing_.resize(queued);
      bridge::encode_answer(id, false, R"("The answer could not be sent: out of memory")", outgoing_);
    }
    flush_unless_reading();
  }

  // A call this link took has been answered: its bytes are no longer held,
  // and a link that waited for that reads on.
  void answered(size_t held) {
    unanswered_ -= held;
    if (paused_ && unanswered_ < bridge::kProcessHeldBytes) {
      paused_ = false;
      if (hang_up_watch_) g_source_remove(hang_up_watch_);
      hang_up_watch_ = 0;
      read_again_soon();
    }
  }

  // False when the link has ended or the message does not fit the wire.
  bool send_to_page(uint64_t page, DeliveryKind kind, std::string_view name, std::string_view json) {
    if (closed_) return false;
    if (!bridge::encode_page_delivery(kind, page, name, json, outgoing_)) return false;
    flush_unless_reading();
    return true;
  }

 private:
  // Watches the socket for `condition`: `on_event` runs while the link
  // lives, and answers whether the watch stays.
  guint watch_socket(GIOCondition condition, bool (*on_event)(ExtensionLink& link)) {
    struct Watch {
      std::weak_ptr<ExtensionLink> link;
      bool (*on_event)(ExtensionLink& link);
    };
    return g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, socket_, condition,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* watch = static_cast<Watch*>(data);
          auto link = watch->link.lock();
          return link && watch->on_event(*link) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new Watch{weak_from_this(), on_event}, [](gpointer data) { delete static_cast<Watch*>(data); });
  }

  void watch_readable() {
    if (read_watch_ || closed_) return;
    read_watch_ = watch_socket(static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), [](ExtensionLink& link) {
      if (link.on_readable()) return true;
      link.read_watch_ = 0;
      return false;
    });
  }

  // Takes a turn at the main loop's next pass, whether or not the socket has
  // more: whole calls may wait in the reader.
  void read_again_soon() {
    if (go_on_source_ || closed_) return;
    auto* self = new std::weak_ptr<ExtensionLink>(weak_from_this());
    go_on_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (auto link = static_cast<std::weak_ptr<ExtensionLink>*>(data)->lock()) {
            link->go_on_source_ = 0;
            if (link->on_readable()) link->watch_readable();
          }
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::weak_ptr<ExtensionLink>*>(data); });
  }

  // While reading waits, a web process that ends is still noticed: its link
  // ends at once, and with it the documents whose calls the program holds.
  void watch_hang_up() {
    hang_up_watch_ = watch_socket(static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR), [](ExtensionLink& link) {
      link.hang_up_watch_ = 0;
      link.end();
      return false;
    });
  }

  enum class Turn {
    waiting,  // for the socket: nothing more to read for now, or a turn's bytes read
    spent,    // its time is up, and whole calls may be left to handle
    held,     // the calls taken and not answered hold the bound
    ended,    // the link has ended
  };

  // One turn of reading and handling calls; true while the read watch is to
  // stay. A turn ends once it has routed calls for kRoutingTurn or read
  // kReadTurnBytes, so that the main loop goes on with its other work (other
  // windows' calls, input, drawing) between turns, whatever the calls cost
  // and however many come at once.
  bool on_readable() {
    // Ending the link lets go of the list's share; keep it alive meanwhile.
    auto self = shared_from_this();
    reading_ = true;
    Turn turn = Turn::ended;
    try {
      turn = read_turn();
    } catch (const std::bad_alloc&) {
      // Memory for a frame or a call's head could not be had: this link
      // ends (its web process asks for a new one), the program goes on.
      end();
    }
    reading_ = false;
    flush();
    if (closed_) return false;
    switch (turn) {
      case Turn::waiting:
        return true;
      case Turn::spent:
        read_again_soon();
        return false;
      case Turn::held:
        paused_ = true;
        watch_hang_up();
        return false;
      case Turn::ended:
        return false;
    }
    return false;
  }

  Turn read_turn() {
    static constexpr size_t kReadTurnBytes = 8u << 20;
    const auto turn_ends = std::chrono::steady_clock::now() + kRoutingTurn;
    uint8_t buffer[65536];
    size_t taken = 0;
    bool emptied = false;
    while (true) {
      while (auto call = reader_.next()) {
        handle(std::move(*call));
        if (closed_) return Turn::ended;
        if (std::chrono::steady_clock::now() >= turn_ends) return Turn::spent;
      }
      if (reader_.broken()) {
        end();
        return Turn::ended;
      }
      if (unanswered_ >= bridge::kProcessHeldBytes) return Turn::held;
      // A short read took all there was: asking again would only answer
      // EAGAIN, and the watch fires again for whatever comes next. A hang-up
      // or an error shows as the end of the stream once everything before
      // it is read.
      if (emptied || taken >= kReadTurnBytes) return Turn::waiting;
      ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Turn::waiting;
      if (got <= 0) {
        end();
        return Turn::ended;
      }
      taken += static_cast<size_t>(got);
      reader_.append(buffer, static_cast<size_t>(got));
      emptied = static_cast<size_t>(got) < sizeof buffer;
    }
  }

  void refuse(bridge::CallId id, const std::string& text) { send_answer(id, false, text); }

  // The web view of a call with this process's key for a page whose own
  // view bound it to this link, or nothing.
  std::optional<std::pair<std::string, WebKitWebView*>> caller_of(const WireCall& call) {
    if (!keys_match(call.key, bridge_.invoke_key) || !bridge_.page_links.holds(number_, call.page)) return std::nullopt;
    return webview_of_page(bridge_, call.page);
  }

  // What a page of this link shows, as its calls and notices told: the
  // document's number, the web view that showed the page then, and the flag
  // its calls carry.
  struct ShownDocument {
    uint64_t number = 0;
    std::string webview;
    std::shared_ptr<std::atomic<bool>> left;
  };

  void leave(const ShownDocument& shown) {
    shown.left->store(true, std::memory_order_release);
    if (bridge_.documents_left) bridge_.documents_left(shown.webview);
  }

  // The page shows another document now: the one before has left.
  void note_shown(uint64_t page, uint64_t document) {
    auto found = shown_.find(page);
    if (found == shown_.end() || found->second.number == document) return;
    ShownDocument left = std::move(found->second);
    shown_.erase(found);
    leave(left);
  }

  // The flag of the document that made a call. A call of another document
  // than the one known means that one has left, notice or no notice: the
  // extension sends only the calls of the document its page shows.
  DocumentLeft document_of(uint64_t page, uint64_t document, const std::string& webview) {
    auto found = shown_.find(page);
    if (found != shown_.end() && found->second.number == document) return found->second.left;
    note_shown(page, document);
    auto left = std::make_shared<std::atomic<bool>>(false);
    shown_.insert_or_assign(page, ShownDocument{document, webview, left});
    return left;
  }

  void handle(WireCall wire) {
    if (wire.kind == PayloadKind::document_shown) return note_shown(wire.page, wire.document);
    auto caller = caller_of(wire);
    if (!caller || wire.loss == PayloadLoss::refused) {
      return refuse(wire.id, "Command " + wire.command + " not allowed by ACL");
    }
    if (wire.loss == PayloadLoss::too_large) return refuse(wire.id, bridge::too_large_text(wire.command));
    if (wire.loss == PayloadLoss::out_of_memory) return refuse(wire.id, bridge::out_of_memory_text(wire.command));

    DocumentLeft document_left = document_of(wire.page, wire.document, caller->first);
    const size_t held = wire.payload.size() + bridge::kHeldCallBytes;
    unanswered_ += held;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    GtkHost* host = bridge_.host;
    std::weak_ptr<ExtensionLink> link = weak_from_this();
    BridgeReply reply = [answered, host, link, id = wire.id, label = caller->first, view = caller->second,
                         page = wire.page, held](bool ok, nlohmann::ordered_json value) {
      if (answered->exchange(true)) return;
      send_in_order([host, link, id, label, view, page, held, ok, value = std::move(value)] {
        auto alive = link.lock();
        if (!alive) return;
        alive->answered(held);
        if (host->webview_widget(label) != view || webkit_web_view_get_page_id(view) != page) return;
        alive->send_answer(id, ok, value);
      });
    };
    try {
      BridgeCall call;
      call.command = wire.command;
      call.webview = caller->first;
      call.window = bridge_.host->window_of_webview(call.webview).value_or("");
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
      bridge_.router(std::move(call), reply);
    } catch (const std::bad_alloc&) {
      // The call could not be taken whole: it alone is refused, and the
      // link goes on with the next one.
      reply(false, bridge::out_of_memory_text(wire.command));
    }
  }

  // While a read turn handles calls, what they send goes out together at
  // its end.
  void flush_unless_reading() {
    if (!reading_) flush();
  }

  void flush() {
    while (!closed_ && sent_ < outgoing_.size()) {
      ssize_t sent = ::send(socket_, outgoing_.data() + sent_, outgoing_.size() - sent_, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          wait_writable();
          return;
        }
        end();
        return;
      }
      sent_ += static_cast<size_t>(sent);
    }
    outgoing_.clear();
    sent_ = 0;
  }

  void wait_writable() {
    if (write_watch_) return;
    write_watch_ = watch_socket(G_IO_OUT, [](ExtensionLink& link) {
      link.write_watch_ = 0;
      link.flush();
      return false;
    });
  }

 public:
  // Ends the link and takes it off the list of live links.
  void end() {
    auto self = shared_from_this();
    close_link();
    bridge_.page_links.close(number_);
    bridge_.links.erase(number_);
  }

 private:
  void close_link() {
    if (closed_) return;
    closed_ = true;
    if (read_watch_) g_source_remove(read_watch_);
    if (write_watch_) g_source_remove(write_watch_);
    if (go_on_source_) g_source_remove(go_on_source_);
    if (hang_up_watch_) g_source_remove(hang_up_watch_);
    read_watch_ = write_watch_ = go_on_source_ = hang_up_watch_ = 0;
    ::close(socket_);
    outgoing_.clear();
    // The calls of an ended link are the documents' that have left with it.
    auto shown = std::move(shown_);
    shown_.clear();
    for (const auto& [page, document] : shown) leave(document);
  }

  Bridge& bridge_;
  const int socket_;
  const uint64_t number_;
  bool closed_ = false;
  bool reading_ = false;
  // Reading waits for answers to bring the calls held below the bound.
  bool paused_ = false;
  guint read_watch_ = 0;
  guint write_watch_ = 0;
  guint go_on_source_ = 0;
  guint hang_up_watch_ = 0;
  // Bytes of the calls taken and not yet answered, as bridge::kProcessHeldBytes
  // counts them.
  size_t unanswered_ = 0;
  std::unordered_map<uint64_t, ShownDocument> shown_;
  CallReader reader_;
  std::vector<uint8_t> outgoing_;
  size_t sent_ = 0;
};

void end_links(Bridge& bridge, const std::vector<uint64_t>& numbers) {
  for (uint64_t number : numbers) {
    if (auto found = bridge.links.find(number); found != bridge.links.end()) found->second->end();
  }
}

// A page's web process asks for its socket through the page's view: the
// program keeps one end and hands the other over in the reply, with the
// token that binds the process's other pages to the link.
void open_link(Bridge& bridge, uint64_t page, WebKitUserMessage* message) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) < 0) {
    webkit_user_message_send_reply(message, webkit_user_message_new(kConnectMessage, nullptr));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t byte : random_bytes<16>()) {
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  auto opened = bridge.page_links.open(page, token);
  end_links(bridge, opened.replaced);
  auto link = std::make_shared<ExtensionLink>(bridge, ends[0], opened.link);
  link->start();
  bridge.links.emplace(opened.link, link);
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
    open_link(bridge, page, message);
    return true;
  }
  if (g_strcmp0(name, kBindMessage) != 0) return false;
  GVariant* token = webkit_user_message_get_parameters(message);
  std::optional<std::vector<uint64_t>> replaced;
  if (token && g_variant_is_of_type(token, G_VARIANT_TYPE_STRING)) {
    replaced = bridge.page_links.bind(page, g_variant_get_string(token, nullptr));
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
  auto* bridge = new Bridge{&host, std::move(invoke_key), std::move(router), std::move(documents_left), {}, {}, {}};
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
