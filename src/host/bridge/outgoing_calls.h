#pragma once
// The calls a web process has still to write to its page bridge link, one
// queue for each of its pages. A call's head and a small payload are copied
// in; a large payload stays where the page holds it and is read piece by
// piece as the socket takes it. So a call queued behind a large one adds
// only its own bytes: nothing already queued is ever copied again.
//
// The link is one byte stream, so one call is written at a time, and a call
// once begun is always finished. Between calls the pages take turns, one
// call each, and a page whose next call may not go yet is passed over: so a
// page's backlog, however long or held back, delays another page's call by
// at most the one call being written. Each page's calls, and its notices,
// go in the order it made them.
//
// Each document holds at most `document_bytes` of calls the program has not
// answered yet (see held_calls.h): a call counts its payload and
// kHeldCallBytes from when it begins to be written until its answer comes
// (answered), the link ends (clear) or the document goes (forget_document).
// A document at that mark sends nothing further until answers bring it
// below, and the calls of other pages, and of its page's next document, pass
// the ones it holds back. A single larger call still goes when its document
// holds nothing.
//
// Single-threaded: the web process's main thread queues and writes. Pure C++
// without the program's other libraries, like bridge_wire.h: the extension
// links it alone.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/bridge/bridge_wire.h"
#include "host/bridge/held_calls.h"

namespace cadra::host::bridge {

class OutgoingCalls {
 public:
  // The extension copies payloads up to this size, so that the page may use
  // their buffer again at once, and keeps larger ones in place.
  static constexpr uint64_t kCopiedPayloadBytes = kPieceBytes;

  explicit OutgoingCalls(uint64_t document_bytes = kDocumentHeldBytes) : document_bytes_(document_bytes) {}

  // Where a payload kept in place lies now. Asked before every write, as
  // the page's buffer may move between turns of the main loop; it must stay
  // valid until the next call into the queue.
  using PayloadView = std::function<std::string_view()>;

  // Queues a call (or a notice, which has no id), copying its payload;
  // answers the page's text instead when the call cannot go (see
  // encode_call).
  std::optional<std::string> push(const WireCall& call, std::string_view payload);
  // Queues a call whose `size` bytes of payload `view` shows while the call
  // is written; the same refusals.
  std::optional<std::string> push(const WireCall& call, uint64_t size, PayloadView view);

  enum class Progress {
    done,             // everything queued is written
    socket_full,      // the socket took no more; write again once writable
    held,             // calls wait, but none may go now (see write)
    failed,           // the socket failed (errno tells why)
    payload_changed,  // a payload kept in place no longer has its size
  };
  // Writes as much as the socket takes, never blocking, taking the pages in
  // turns. A page's next call waits while `may_send` refuses its page or
  // its document holds its share; the other pages go on. Answers `held`
  // once only such calls are left: write again when a page may send or
  // `answered` says a share came down.
  Progress write(int socket, const std::function<bool(uint64_t page)>& may_send);

  // The program answered the call: its document's share comes down. True
  // when the call was counted, so that waiting calls may go now.
  bool answered(CallId id);

  // Lets go of the share of a document that has gone: it sends nothing
  // further, and the program drops the answers for a page that has gone, so
  // its count would otherwise stay for the life of the web process.
  void forget_document(uint64_t document);

  // Drops the calls of a page that are not begun yet.
  void drop_page(uint64_t page);
  // Drops what is not begun yet of the page's documents other than the one
  // it shows now, and answers the ids of the calls dropped (notices have
  // none): the program would only let go of them unrun.
  std::vector<CallId> drop_left_documents(uint64_t page, uint64_t shown);
  // Forgets everything, the call half written and the shares: the link has
  // ended, and its calls with it.
  void clear();
  bool empty() const { return pages_.empty(); }

 private:
  struct Queued {
    uint64_t page = 0;
    uint64_t document = 0;
    CallId id = 0;
    // What the call counts against its document's share; 0 for a notice.
    uint64_t held_bytes = 0;
    // The encoded frames: all of the call's, or the head only when the
    // payload is kept in place.
    std::vector<uint8_t> frames;
    size_t frames_sent = 0;
    uint64_t payload_size = 0;
    PayloadView payload;  // empty when the payload went into `frames`
    uint64_t payload_sent = 0;
    // Bytes of the current piece's length field already written.
    uint32_t length_sent = 0;
    // Set once the call is taken for writing, even if the socket took none
    // of it yet: from then on it is finished whatever befalls its page.
    bool begun = false;
  };
  struct Unanswered {
    uint64_t document;
    uint64_t bytes;
  };

  void enqueue(Queued queued);
  // The page whose turn is next among those whose next call may go, or
  // nothing; the pages after the last one served come first.
  std::optional<uint64_t> next_page(const std::function<bool(uint64_t page)>& may_send) const;
  bool share_allows(const Queued& call) const;
  // Takes the call for writing, and counts it against its document's share.
  void begin(Queued& call);
  // Writes the rest of a call; done once all of it is written.
  Progress write_call(int socket, Queued& call);
  // Writes the payload kept in place of a call.
  Progress write_payload(int socket, Queued& call);
  // Drops the calls not begun that `drop` picks from the page's queue.
  template <class Drop>
  void drop_from(uint64_t page, Drop&& drop);

  uint64_t document_bytes_;
  // The waiting calls of each page that has any, in the page's order; a
  // page without calls has no entry.
  std::map<uint64_t, std::deque<Queued>> pages_;
  // The page whose front call is being written, and the last page served.
  std::optional<uint64_t> writing_;
  uint64_t last_page_ = 0;
  // Per document, the bytes its begun and unanswered calls hold; each such
  // call's document and bytes.
  std::unordered_map<uint64_t, uint64_t> held_;
  std::unordered_map<CallId, Unanswered> unanswered_;
};

}  // namespace cadra::host::bridge
