#include "host/bridge/extension_link.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "util/routing_turn.h"

namespace cadra::host::bridge {

ExtensionLink::ExtensionLink(LinkOwner& owner, int socket, uint64_t number, std::shared_ptr<HeldAccount> account)
    : owner_(owner),
      socket_(socket),
      number_(number),
      account_(std::move(account)),
      // A call's payload is held only once its key and page are known: a
      // refused call has its pieces read and dropped.
      reader_(kMaxPayloadBytes, [this](const WireCall& head) { return owner_.caller_of(number_, head).has_value(); }) {}

ExtensionLink::~ExtensionLink() { close_link(); }

void ExtensionLink::start() { watch_readable(); }

void ExtensionLink::send_answer(CallId id, bool ok, const nlohmann::ordered_json& value) {
  if (closed_) return;
  const size_t queued = outgoing_.size();
  try {
    std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    encode_answer(id, ok, text, outgoing_);
  } catch (const std::bad_alloc&) {
    // An answer too large for the memory left: the call is rejected
    // instead, and whatever part of its frame was queued goes.
    outgoing_.resize(queued);
    encode_answer(id, false, R"("The answer could not be sent: out of memory")", outgoing_);
  }
  flush_unless_reading();
}

bool ExtensionLink::send_to_page(uint64_t page, DeliveryKind kind, std::string_view name, std::string_view json) {
  if (closed_) return false;
  if (!encode_page_delivery(kind, page, name, json, outgoing_)) return false;
  flush_unless_reading();
  return true;
}

// Every source of the link calls back through here: `on_event` runs while
// the link lives, and answers whether the source stays. Nothing it throws
// unwinds into GLib: a failure there (memory for a frame, an answer or a
// document's record) ends the link, and its web process asks for another.
guint ExtensionLink::watch_socket(GIOCondition condition, bool (*on_event)(ExtensionLink& link)) {
  struct Watch {
    std::weak_ptr<ExtensionLink> link;
    bool (*on_event)(ExtensionLink& link);
  };
  return g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, socket_, condition,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* watch = static_cast<Watch*>(data);
        auto link = watch->link.lock();
        if (!link) return G_SOURCE_REMOVE;
        try {
          return watch->on_event(*link) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        } catch (...) {
          link->end();
          return G_SOURCE_REMOVE;
        }
      },
      new Watch{weak_from_this(), on_event}, [](gpointer data) { delete static_cast<Watch*>(data); });
}

void ExtensionLink::watch_readable() {
  if (read_watch_ || closed_) return;
  read_watch_ = watch_socket(static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), [](ExtensionLink& link) {
    if (link.take_turn()) return true;
    link.read_watch_ = 0;
    return false;
  });
}

// The next turn runs when the main loop has nothing more urgent: below
// input, the engine's messages (which it dispatches at
// G_PRIORITY_HIGH_IDLE, among them the web processes' acknowledgements that
// let the next key or click through) and drawing. Whole calls may wait in
// the reader, so it runs whether or not the socket has more.
void ExtensionLink::read_again_soon() {
  if (go_on_source_ || closed_) return;
  auto* self = new std::weak_ptr<ExtensionLink>(weak_from_this());
  go_on_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto link = static_cast<std::weak_ptr<ExtensionLink>*>(data)->lock();
        if (!link) return G_SOURCE_REMOVE;
        link->go_on_source_ = 0;
        try {
          if (link->take_turn()) link->watch_readable();
        } catch (...) {
          link->end();
        }
        return G_SOURCE_REMOVE;
      },
      self, [](gpointer data) { delete static_cast<std::weak_ptr<ExtensionLink>*>(data); });
}

// While reading waits, a web process that ends is still noticed: its link
// ends at once, and with it the documents whose calls the program holds.
void ExtensionLink::watch_hang_up() {
  if (hang_up_watch_ || closed_) return;
  hang_up_watch_ = watch_socket(static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR), [](ExtensionLink& link) {
    link.hang_up_watch_ = 0;
    link.end();
    return false;
  });
}

// One turn; true while the read watch is to stay.
bool ExtensionLink::take_turn() {
  // Ending the link lets go of the owner's share; keep it alive meanwhile.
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
    case Turn::drained:
      return true;
    case Turn::spent:
      read_again_soon();
      return false;
    case Turn::held:
      account_->wait_for_room(number_, [link = weak_from_this()] {
        if (auto alive = link.lock(); alive && !alive->closed_) {
          if (alive->hang_up_watch_) g_source_remove(alive->hang_up_watch_);
          alive->hang_up_watch_ = 0;
          alive->read_again_soon();
        }
      });
      watch_hang_up();
      return false;
    case Turn::ended:
      return false;
  }
  return false;
}

// A turn ends once it has routed calls for kRoutingTurn or read
// kReadTurnBytes, so that the main loop goes on with its other work (other
// windows' calls, input, drawing) between turns, whatever the calls cost and
// however many come at once.
ExtensionLink::Turn ExtensionLink::read_turn() {
  const auto turn_ends = std::chrono::steady_clock::now() + kRoutingTurn;
  uint8_t buffer[65536];
  size_t taken = 0;
  bool routed = false;
  while (true) {
    while (auto call = reader_.next()) {
      routed = true;
      handle(std::move(*call));
      if (closed_) return Turn::ended;
      if (std::chrono::steady_clock::now() >= turn_ends) return Turn::spent;
    }
    if (reader_.broken()) {
      end();
      return Turn::ended;
    }
    if (account_->full()) return Turn::held;
    // A socket that still holds data goes to the idle turn, never back to
    // the read watch, which would be ready at once at the default priority.
    if (taken >= kReadTurnBytes) return Turn::spent;
    ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // The socket is empty. A turn that did work still goes through the
    // idle turn: a process that writes as fast as the link reads would
    // otherwise have the read watch ready again at once, turn after turn.
    // Only a turn that found nothing at all hands over to the read watch.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return taken || routed ? Turn::spent : Turn::drained;
    // A hang-up or an error shows as the end of the stream once everything
    // before it is read.
    if (got <= 0) {
      end();
      return Turn::ended;
    }
    taken += static_cast<size_t>(got);
    reader_.append(buffer, static_cast<size_t>(got));
  }
}

void ExtensionLink::leave(const ShownDocument& shown) noexcept {
  shown.left->store(true, std::memory_order_release);
  try {
    owner_.document_left(shown.webview);
  } catch (...) {
    // The owner could not be told for want of memory: the calls' flag is
    // set all the same, so each is let go of unrun when its turn comes.
  }
}

void ExtensionLink::note_shown(uint64_t page, uint64_t document) {
  auto found = shown_.find(page);
  if (found == shown_.end() || found->second.number == document) return;
  ShownDocument left = std::move(found->second);
  shown_.erase(found);
  leave(left);
}

DocumentLeft ExtensionLink::document_of(uint64_t page, uint64_t document, const std::string& webview) {
  auto found = shown_.find(page);
  if (found != shown_.end() && found->second.number == document) return found->second.left;
  note_shown(page, document);
  auto left = std::make_shared<std::atomic<bool>>(false);
  shown_.insert_or_assign(page, ShownDocument{document, webview, left});
  return left;
}

void ExtensionLink::handle(WireCall wire) {
  if (wire.kind == PayloadKind::document_shown) return note_shown(wire.page, wire.document);
  auto caller = owner_.caller_of(number_, wire);
  if (!caller || wire.loss == PayloadLoss::refused) {
    return refuse(wire.id, "Command " + wire.command + " not allowed by ACL");
  }
  if (wire.loss == PayloadLoss::too_large) return refuse(wire.id, too_large_text(wire.command));
  if (wire.loss == PayloadLoss::out_of_memory) return refuse(wire.id, out_of_memory_text(wire.command));

  DocumentLeft document_left = document_of(wire.page, wire.document, *caller);
  HeldShare held{account_, wire.payload.size() + kHeldCallBytes};
  const CallId id = wire.id;
  const std::string command = wire.command;
  account_->take(held.bytes);
  try {
    owner_.route(*this, std::move(wire), *caller, std::move(document_left), held);
  } catch (const std::bad_alloc&) {
    // The owner could not take the call whole: it alone is refused, and
    // the link goes on with the next one.
    account_->release(held.bytes);
    refuse(id, out_of_memory_text(command));
  }
}

void ExtensionLink::flush_unless_reading() {
  if (!reading_) flush();
}

void ExtensionLink::flush() {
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

void ExtensionLink::wait_writable() {
  if (write_watch_) return;
  write_watch_ = watch_socket(G_IO_OUT, [](ExtensionLink& link) {
    link.write_watch_ = 0;
    link.flush();
    return false;
  });
}

void ExtensionLink::end() noexcept {
  if (closed_) return;
  auto self = shared_from_this();
  close_link();
  owner_.link_ended(number_);
}

void ExtensionLink::close_link() noexcept {
  if (closed_) return;
  closed_ = true;
  if (read_watch_) g_source_remove(read_watch_);
  if (write_watch_) g_source_remove(write_watch_);
  if (go_on_source_) g_source_remove(go_on_source_);
  if (hang_up_watch_) g_source_remove(hang_up_watch_);
  read_watch_ = write_watch_ = go_on_source_ = hang_up_watch_ = 0;
  account_->forget(number_);
  ::close(socket_);
  outgoing_.clear();
  // The calls of an ended link are the documents' that have left with it.
  auto shown = std::move(shown_);
  shown_.clear();
  for (const auto& [page, document] : shown) leave(document);
}

}  // namespace cadra::host::bridge
