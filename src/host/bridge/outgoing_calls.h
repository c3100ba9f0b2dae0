#pragma once
// The calls a web process has still to write to its page bridge link, in the
// order they were made. A call's head and a small payload are copied in; a
// large payload stays where the page holds it and is read piece by piece as
// the socket takes it. So a call queued behind a large one adds only its own
// bytes: nothing already queued is ever copied again.
//
// Single-threaded: the web process's main thread queues and writes. Pure C++
// without the program's other libraries, like bridge_wire.h: the extension
// links it alone.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/bridge/bridge_wire.h"

namespace cadra::host::bridge {

class OutgoingCalls {
 public:
  // The extension copies payloads up to this size, so that the page may use
  // their buffer again at once, and keeps larger ones in place.
  static constexpr uint64_t kCopiedPayloadBytes = kPieceBytes;

  // Where a payload kept in place lies now. Asked before every write, as
  // the page's buffer may move between turns of the main loop; it must stay
  // valid until the next call into the queue.
  using PayloadView = std::function<std::string_view()>;

  // Queues a call, copying its payload; answers the page's text instead
  // when the call cannot go (see encode_call).
  std::optional<std::string> push(const WireCall& call, std::string_view payload);
  // Queues a call whose `size` bytes of payload `view` shows while the call
  // is written; the same refusals.
  std::optional<std::string> push(const WireCall& call, uint64_t size, PayloadView view);

  enum class Progress {
    done,             // everything queued is written
    socket_full,      // the socket took no more; write again once writable
    held,             // the next call's page may not send yet
    failed,           // the socket failed (errno tells why)
    payload_changed,  // a payload kept in place no longer has its size
  };
  // Writes as much as the socket takes, front first, never blocking. A call
  // whose page `may_send` refuses waits, and everything behind it, unless
  // part of it is written already: a call once begun is always finished.
  Progress write(int socket, const std::function<bool(uint64_t page)>& may_send);

  // Drops the calls of a page that are not begun yet.
  void drop_page(uint64_t page);
  // Drops what is not begun yet of the page's documents other than the one
  // it shows now, and answers the ids of the calls dropped (notices have
  // none): the program would only let go of them unrun.
  std::vector<CallId> drop_left_documents(uint64_t page, uint64_t shown);
  void clear() { calls_.clear(); }
  bool empty() const { return calls_.empty(); }

 private:
  struct Queued {
    uint64_t page = 0;
    uint64_t document = 0;
    CallId id = 0;
    // The encoded frames: all of the call's, or the head only when the
    // payload is kept in place.
    std::vector<uint8_t> frames;
    size_t frames_sent = 0;
    uint64_t payload_size = 0;
    PayloadView payload;  // empty when the payload went into `frames`
    uint64_t payload_sent = 0;
    // Bytes of the current piece's length field already written.
    uint32_t length_sent = 0;

    bool begun() const { return frames_sent > 0; }
  };

  // Writes the payload kept in place of the front call.
  Progress write_payload(int socket, Queued& call);

  std::deque<Queued> calls_;
};

}  // namespace cadra::host::bridge
