#pragma once
// The program's end of one page bridge link: a socket to a web process's
// bridge extension (bridge_wire.h), read on the main thread's GLib context.
//
// Turns. The link reads and routes calls in turns of at most kRoutingTurn of
// routing or kReadTurnBytes read. A turn that read or routed anything leaves
// the next turn to an idle source at G_PRIORITY_DEFAULT_IDLE: below input,
// the engine's own messages and drawing, so that however many calls a
// process sends, however fast, and whatever they cost, every window goes on
// drawing and taking input between turns; the flooding process pays with
// its own calls' speed. Only a turn that found the socket empty leaves a
// read watch at the default priority, which fires when the web process
// sends more: so a call that comes alone is taken at once, and no source at
// the default priority stays armed on a socket that is being filled.
//
// The bound. Each call the link takes counts its payload and kHeldCallBytes
// in the account of its web process (held_account.h), shared by the
// process's links, until the call's answer releases that share. While the
// account is full the link reads nothing (a single larger call is still
// taken whole) and watches only for a hang-up, which ends it at once; the
// answer that brings the sum below wakes it for an idle turn.
//
// Documents. A page's calls carry the number of the document that made them,
// and a notice says when the page shows another: the document the link knew
// for the page before has left. Its calls' flag is set (DocumentLeft) and
// the owner is told. A call of another document than the one known means the
// same, notice or no notice: the extension sends only the calls of the
// document its page shows. A link that ends leaves every document it knew.
//
// Answers, events and channel messages for the process's pages go out in the
// order they are sent. While a turn routes calls, what they send goes out
// together at its end. What is sent to an ended link is dropped.
//
// Ownership. The owner (page_bridge.cc) keeps the link in a shared_ptr and
// decides what calls may do: whether a call's key and page are this link's,
// and where a checked call goes. A link ends when its web process closes its
// side, a frame does not parse, a write fails, or memory for a frame or a
// call's head cannot be had (its web process then asks for a new link); it
// tells the owner once, from any of those roads, and no callback of its
// sources runs after that. Memory that runs out inside one of its GLib
// callbacks never unwinds through GLib's C frames: the callback catches it
// and ends the link.
//
// Main thread only (the thread that runs the global default main context).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <glib.h>

#include <nlohmann/json.hpp>

#include "host/bridge/bridge_wire.h"
#include "host/bridge/held_account.h"

namespace cadra::host::bridge {

// Set, from the main thread, once the document that made a call has left
// its page (a reload, another address, a closed page, an ended link); read
// from any thread.
using DocumentLeft = std::shared_ptr<const std::atomic<bool>>;

class ExtensionLink;

class LinkOwner {
 public:
  // The label of the web view whose page made a call with this head, when
  // the head carries the process's invoke key and names a page that this
  // link serves; nothing refuses the call ("not allowed"). Its payload is
  // held only once this has admitted its head.
  virtual std::optional<std::string> caller_of(uint64_t link, const WireCall& head) = 0;
  // Takes a checked call from `webview` (as caller_of answered). The owner
  // answers it once, on the main thread, through `link` while that lives,
  // and releases `held` then, whether the link lives or not. It throws
  // std::bad_alloc only before it has taken the call: the link then
  // releases the share and refuses that call alone.
  virtual void route(ExtensionLink& link, WireCall call, const std::string& webview, DocumentLeft document_left,
                     HeldShare held) = 0;
  // A document of this web view has left its page; its calls' flag is set.
  virtual void document_left(const std::string& webview) = 0;
  // The link has ended; called once.
  virtual void link_ended(uint64_t link) = 0;

 protected:
  ~LinkOwner() = default;
};

class ExtensionLink : public std::enable_shared_from_this<ExtensionLink> {
 public:
  // How many bytes one turn reads at most.
  static constexpr size_t kReadTurnBytes = 8u << 20;

  // Takes the socket (non-blocking, closed with the link). `account` is its
  // web process's, shared by the process's other links.
  ExtensionLink(LinkOwner& owner, int socket, uint64_t number, std::shared_ptr<HeldAccount> account);
  ~ExtensionLink();
  ExtensionLink(const ExtensionLink&) = delete;
  ExtensionLink& operator=(const ExtensionLink&) = delete;

  // Starts watching the socket on the global default main context.
  void start();
  uint64_t number() const { return number_; }
  bool ended() const { return closed_; }

  // Sends a call's answer. An answer too large for the memory left goes as
  // a rejection that says so.
  void send_answer(CallId id, bool ok, const nlohmann::ordered_json& value);
  // Sends an event or a channel message to one of its pages; false when the
  // link has ended or the message does not fit the wire.
  bool send_to_page(uint64_t page, DeliveryKind kind, std::string_view name, std::string_view json);
  // Ends the link: its socket closes, its documents leave, the owner is told.
  void end() noexcept;

 private:
  enum class Turn {
    drained,  // found nothing to read: the read watch waits
    spent,    // did work, or used up its time or bytes: an idle turn goes on
    held,     // the account is full: reading waits for answers
    ended,    // the link has ended
  };

  // What a page of this link shows, as its calls and notices told: the
  // document's number, the web view that showed the page then, and the flag
  // its calls carry.
  struct ShownDocument {
    uint64_t number = 0;
    std::string webview;
    std::shared_ptr<std::atomic<bool>> left;
  };

  guint watch_socket(GIOCondition condition, bool (*on_event)(ExtensionLink& link));
  void watch_readable();
  void read_again_soon();
  void watch_hang_up();
  bool take_turn();
  Turn read_turn();
  void handle(WireCall wire);
  void refuse(CallId id, const std::string& text) { send_answer(id, false, text); }
  void leave(const ShownDocument& shown) noexcept;
  void note_shown(uint64_t page, uint64_t document);
  DocumentLeft document_of(uint64_t page, uint64_t document, const std::string& webview);
  void flush_unless_reading();
  void flush();
  void wait_writable();
  void close_link() noexcept;

  LinkOwner& owner_;
  const int socket_;
  const uint64_t number_;
  const std::shared_ptr<HeldAccount> account_;
  bool closed_ = false;
  bool reading_ = false;
  guint read_watch_ = 0;
  guint write_watch_ = 0;
  guint go_on_source_ = 0;
  guint hang_up_watch_ = 0;
  std::unordered_map<uint64_t, ShownDocument> shown_;
  CallReader reader_;
  std::vector<uint8_t> outgoing_;
  size_t sent_ = 0;
};

}  // namespace cadra::host::bridge
