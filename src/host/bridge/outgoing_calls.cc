#include "host/bridge/outgoing_calls.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace cadra::host::bridge {
namespace {

enum class Sent { some, full, failed };

// One non-blocking write of the given parts; `sent` is what the socket took.
Sent send_parts(int socket, iovec* parts, size_t count, size_t& sent) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  while (true) {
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
  if (auto refusal = encode_call(call, payload, queued.frames)) return refusal;
  calls_.push_back(std::move(queued));
  return std::nullopt;
}

std::optional<std::string> OutgoingCalls::push(const WireCall& call, uint64_t size, PayloadView view) {
  Queued queued;
  queued.page = call.page;
  queued.document = call.document;
  queued.id = call.id;
  if (auto refusal = encode_call_head(call, size, queued.frames)) return refusal;
  queued.payload_size = size;
  if (size > 0) queued.payload = std::move(view);
  calls_.push_back(std::move(queued));
  return std::nullopt;
}

OutgoingCalls::Progress OutgoingCalls::write(int socket, const std::function<bool(uint64_t page)>& may_send) {
  while (!calls_.empty()) {
    Queued& call = calls_.front();
    if (!call.begun() && !may_send(call.page)) return Progress::held;
    while (call.frames_sent < call.frames.size()) {
      iovec part{call.frames.data() + call.frames_sent, call.frames.size() - call.frames_sent};
      size_t sent = 0;
      switch (send_parts(socket, &part, 1, sent)) {
        case Sent::full: return Progress::socket_full;
        case Sent::failed: return Progress::failed;
        case Sent::some: call.frames_sent += sent;
      }
    }
    if (call.payload) {
      Progress progress = write_payload(socket, call);
      if (progress != Progress::done) return progress;
    }
    calls_.pop_front();
  }
  return Progress::done;
}

OutgoingCalls::Progress OutgoingCalls::write_payload(int socket, Queued& call) {
  while (call.payload_sent < call.payload_size) {
    std::string_view payload = call.payload();
    if (payload.size() != call.payload_size) return Progress::payload_changed;
    const uint64_t piece_start = call.payload_sent - call.payload_sent % kPieceBytes;
    const uint64_t piece_end = std::min<uint64_t>(piece_start + kPieceBytes, call.payload_size);
    const auto piece_length = static_cast<uint32_t>(piece_end - piece_start);
    uint8_t length[sizeof(uint32_t)];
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
    const size_t of_length = std::min<size_t>(sent, sizeof length - call.length_sent);
    call.length_sent += static_cast<uint32_t>(of_length);
    call.payload_sent += sent - of_length;
    if (call.payload_sent == piece_end) call.length_sent = 0;
  }
  return Progress::done;
}

void OutgoingCalls::drop_page(uint64_t page) {
  std::erase_if(calls_, [page](const Queued& call) { return call.page == page && !call.begun(); });
}

std::vector<CallId> OutgoingCalls::drop_left_documents(uint64_t page, uint64_t shown) {
  std::vector<CallId> dropped;
  std::erase_if(calls_, [&](const Queued& call) {
    if (call.page != page || call.document == shown || call.begun()) return false;
    if (call.id != 0) dropped.push_back(call.id);
    return true;
  });
  return dropped;
}

}  // namespace cadra::host::bridge
