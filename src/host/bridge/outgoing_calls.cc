/*
 * Queues each call's encoded bytes under its page and writes them to a non-blocking socket, one
 * call at a time. write picks a page through next_page, taking turns from the page after
 * last_page_. begin then counts the call against its document in held_ and unanswered_. write_call
 * sends the frames, then any payload kept in place, piece by piece. writing_ keeps the page whose
 * front call is half written, so the next write resumes that call before any other page gets a
 * turn. drop_from passes over begun calls, so a call is never cut off midway.
 */
#include "host/bridge/outgoing_calls.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace cadra::host::bridge {
namespace {

// some means the socket took some bytes, possibly fewer than offered; full means EAGAIN or
// EWOULDBLOCK; failed means any other error.
enum class Sent { some, full, failed };

// One non-blocking write of the given parts; `sent` is what the socket took.
Sent send_parts(int socket, iovec* parts, size_t count, size_t& sent) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  while (true) {
    // MSG_NOSIGNAL makes a closed peer fail with an error instead of raising SIGPIPE, and
    // MSG_DONTWAIT keeps the write from blocking.
    ssize_t got = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (got >= 0) {
      sent = static_cast<size_t>(got);
      return Sent::some;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::full : Sent::failed;
  }
}

}  // namespace

std::optional<std::string> OutgoingCalls::push(const WireCall& call, std::string_view payload) {
  Queued queued;
  queued.page = call.page;
  queued.document = call.document;
  queued.id = call.id;
  // A notice has id 0 and holds no share, so share_allows always lets it pass.
  if (call.id != 0) queued.held_bytes = payload.size() + kHeldCallBytes;
  if (auto refusal = encode_call(call, payload, queued.frames)) return refusal;
  enqueue(std::move(queued));
  return std::nullopt;
}

std::optional<std::string> OutgoingCalls::push(const WireCall& call, uint64_t size, PayloadView view) {
  Queued queued;
  queued.page = call.page;
  queued.document = call.document;
  queued.id = call.id;
  if (call.id != 0) queued.held_bytes = size + kHeldCallBytes;
  if (auto refusal = encode_call_head(call, size, queued.frames)) return refusal;
  queued.payload_size = size;
  // A zero-size payload leaves the view empty, so write_call ends after the head frames.
  if (size > 0) queued.payload = std::move(view);
  enqueue(std::move(queued));
  return std::nullopt;
}

void OutgoingCalls::enqueue(Queued queued) {
  const uint64_t page = queued.page;
  pages_[page].push_back(std::move(queued));
}

OutgoingCalls::Progress OutgoingCalls::write(int socket, const std::function<bool(uint64_t page)>& may_send) {
  while (!pages_.empty()) {
    if (!writing_) {
      writing_ = next_page(may_send);
      if (!writing_) return Progress::held;
      last_page_ = *writing_;
      // The share is counted before the first byte goes, even if the socket then takes nothing.
      begin(pages_.at(*writing_).front());
    }
    auto page = pages_.find(*writing_);
    Progress progress = write_call(socket, page->second.front());
    // On socket_full, failed or payload_changed, writing_ stays set, so the next write resumes
    // this same call.
    if (progress != Progress::done) return progress;
    page->second.pop_front();
    if (page->second.empty()) pages_.erase(page);
    writing_.reset();
  }
  return Progress::done;
}

std::optional<uint64_t> OutgoingCalls::next_page(const std::function<bool(uint64_t page)>& may_send) const {
  auto may_go = [&](const auto& page) { return share_allows(page.second.front()) && may_send(page.first); };
  // With pages 2, 5 and 9 and last_page_ 5, page 9 is tried first, then 2 and 5.
  const auto turn = pages_.upper_bound(last_page_);
  if (auto found = std::find_if(turn, pages_.end(), may_go); found != pages_.end()) return found->first;
  if (auto found = std::find_if(pages_.begin(), turn, may_go); found != turn) return found->first;
  return std::nullopt;
}

bool OutgoingCalls::share_allows(const Queued& call) const {
  if (call.held_bytes == 0) return true;
  auto held = held_.find(call.document);
  // A document holding nothing may send one call of any size. Otherwise, 60 MiB held plus a 5 MiB
  // call exceeds 64 MiB, and the call waits.
  return held == held_.end() || held->second + call.held_bytes <= document_bytes_;
}

void OutgoingCalls::begin(Queued& call) {
  call.begun = true;
  if (call.held_bytes == 0) return;
  held_[call.document] += call.held_bytes;
  unanswered_.emplace(call.id, Unanswered{call.document, call.held_bytes});
}

bool OutgoingCalls::answered(CallId id) {
  auto call = unanswered_.find(id);
  if (call == unanswered_.end()) return false;
  // begin adds to held_ and unanswered_ together, and forget_document and clear remove from both,
  // so this lookup finds the entry.
  auto held = held_.find(call->second.document);
  held->second -= call->second.bytes;
  if (held->second == 0) held_.erase(held);
  unanswered_.erase(call);
  return true;
}

void OutgoingCalls::forget_document(uint64_t document) {
  if (held_.erase(document) == 0) return;
  std::erase_if(unanswered_, [document](const auto& call) { return call.second.document == document; });
}

OutgoingCalls::Progress OutgoingCalls::write_call(int socket, Queued& call) {
  while (call.frames_sent < call.frames.size()) {
    iovec part{call.frames.data() + call.frames_sent, call.frames.size() - call.frames_sent};
    size_t sent = 0;
    switch (send_parts(socket, &part, 1, sent)) {
      case Sent::full: return Progress::socket_full;
      case Sent::failed: return Progress::failed;
      case Sent::some: call.frames_sent += sent;
    }
  }
  return call.payload ? write_payload(socket, call) : Progress::done;
}

OutgoingCalls::Progress OutgoingCalls::write_payload(int socket, Queued& call) {
  while (call.payload_sent < call.payload_size) {
    std::string_view payload = call.payload();
    if (payload.size() != call.payload_size) return Progress::payload_changed;
    // Pieces are aligned to kPieceBytes from the payload's start, so a resumed write finds its
    // piece from payload_sent alone.
    const uint64_t piece_start = call.payload_sent - call.payload_sent % kPieceBytes;
    const uint64_t piece_end = std::min<uint64_t>(piece_start + kPieceBytes, call.payload_size);
    const auto piece_length = static_cast<uint32_t>(piece_end - piece_start);
    uint8_t length[sizeof(uint32_t)];
    // The piece length goes out little-endian, lowest byte first.
    for (size_t i = 0; i < sizeof length; ++i) length[i] = static_cast<uint8_t>(piece_length >> (8 * i));

    iovec parts[2];
    size_t count = 0;
    if (call.length_sent < sizeof length) {
      parts[count++] = {length + call.length_sent, sizeof length - call.length_sent};
    }
    parts[count++] = {const_cast<char*>(payload.data()) + call.payload_sent, piece_end - call.payload_sent};
    size_t sent = 0;
    switch (send_parts(socket, parts, count, sent)) {
      case Sent::full: return Progress::socket_full;
      case Sent::failed: return Progress::failed;
      case Sent::some: break;
    }
    // The bytes the socket took fill the rest of the length field first, then the payload. For
    // example, length_sent 1 and sent 10 give 3 bytes to the length and 7 to the payload.
    const size_t of_length = std::min<size_t>(sent, sizeof length - call.length_sent);
    call.length_sent += static_cast<uint32_t>(of_length);
    call.payload_sent += sent - of_length;
    // The field is reset so the next piece writes its own length.
    if (call.payload_sent == piece_end) call.length_sent = 0;
  }
  return Progress::done;
}

template <class Drop>
void OutgoingCalls::drop_from(uint64_t page, Drop&& drop) {
  auto queue = pages_.find(page);
  if (queue == pages_.end()) return;
  // Begun calls stay in the queue, because a call once begun must be finished on the byte stream.
  std::erase_if(queue->second, [&](const Queued& call) { return !call.begun && drop(call); });
  if (queue->second.empty()) pages_.erase(queue);
}

void OutgoingCalls::drop_page(uint64_t page) {
  drop_from(page, [](const Queued&) { return true; });
}

std::vector<CallId> OutgoingCalls::drop_left_documents(uint64_t page, uint64_t shown) {
  std::vector<CallId> dropped;
  drop_from(page, [&](const Queued& call) {
    if (call.document == shown) return false;
    if (call.id != 0) dropped.push_back(call.id);
    return true;
  });
  return dropped;
}

void OutgoingCalls::clear() {
  pages_.clear();
  writing_.reset();
  held_.clear();
  unanswered_.clear();
}

}  // namespace cadra::host::bridge
