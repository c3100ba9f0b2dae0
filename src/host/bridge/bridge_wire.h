#pragma once
// The messages the page bridge's web process extension and the program
// exchange over their private socket pair. Both ends are trusted code of this
// program; the frames still carry their own lengths, and a frame that does not
// parse ends the connection instead of being guessed at. What a page asks for
// can never produce such a frame: the encoder refuses a call that would not
// fit its fields, with a text the page receives, and a payload of any size
// travels in pieces.
//
// Every frame is a 4-byte length (little-endian, the bytes after it, at most
// kMaxFrameBytes) followed by that many bytes. A message is a head frame and
// then its payload in piece frames of at most kPieceBytes each, straight
// after the head and before anything else; a piece frame holds payload bytes
// only, and an empty payload has no pieces. Every head begins with the
// payload's size (u64); then:
// - a call, extension to program: call id (u64), page id (u64), document
//   number (u64), payload kind (u8: 0 JSON text, 1 raw bytes), command (u16
//   length + bytes), invoke key (u16 length + bytes), header count (u16),
//   each header as name (u16 length + bytes) and value (u32 length + bytes);
//   the payload is the call's body. Kind 2 is no call but a notice, with the
//   same head and no command, key, headers or payload: from here on the page
//   shows the document of that number (0: none that may call), so that the
//   program lets go of the calls of the document it showed before;
// - a delivery, program to extension: its kind (u8), then for an answer
//   (0) the call id (u64) and the outcome (u8: 1 resolved, 0 rejected), for
//   an event (1) or a channel message (2) the page id (u64) and the event's
//   name or the channel's id (u16 length + bytes); the payload is the JSON
//   text of the answer, the event's payload or the message.
//
// Pure C++ without the program's other libraries: the extension links this
// file alone into the web process.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/byte_buffer.h"

namespace cadra::host::bridge {

// A frame larger than this ends the connection.
inline constexpr uint32_t kMaxFrameBytes = 64u << 20;
// Payloads are cut into pieces of this size, so that one large call takes
// the socket in turns with the answers going the other way.
inline constexpr uint32_t kPieceBytes = 1u << 20;
// The largest payload a message carries: more than any file a page sends in
// one call, whose Base64 text is at most 2^31 - 1 characters (the longest
// string a page may hold). A reader refuses a larger message on its own and
// goes on with the next one.
inline constexpr uint64_t kMaxPayloadBytes = 4ull << 30;

// A call's number in its web process, counted from 1; wide enough that it
// never comes round again, so that no call is taken for a notice (which has
// none) or for another call.
using CallId = uint64_t;

enum class PayloadKind : uint8_t { json = 0, raw = 1, document_shown = 2 };
enum class DeliveryKind : uint8_t { answer = 0, event = 1, channel = 2 };

// Why a call's payload was left behind by the reader, if it was.
enum class PayloadLoss : uint8_t {
  none,
  too_large,      // over the reader's limit
  refused,        // its head was not admitted
  out_of_memory,  // memory for it could not be had
};

struct WireCall {
  CallId id = 0;
  uint64_t page = 0;
  // The web process's number for the document that made the call, or that
  // a notice says the page shows.
  uint64_t document = 0;
  PayloadKind kind = PayloadKind::json;
  std::string command;
  std::string key;
  std::vector<std::pair<std::string, std::string>> headers;
  ByteBuffer payload;
  // Set by the reader when it dropped the payload's pieces as they came.
  PayloadLoss loss = PayloadLoss::none;
};

struct WireDelivery {
  DeliveryKind kind = DeliveryKind::answer;
  CallId id = 0;          // an answer's call
  bool resolved = false;  // an answer's outcome
  uint64_t page = 0;      // an event's or a channel message's page
  std::string name;       // the event's name or the channel's id
  std::string json;
  bool too_large = false;
};

// The page's text for a call let go of unrun because the document that made
// it has left its page (a reload, another address, a closed page).
inline constexpr char kDocumentLeftText[] = "The call was not run: its page has gone";

// The page's text for a call whose payload is over the limit.
std::string too_large_text(std::string_view command);
// The page's text for a call whose payload memory could not be had.
std::string out_of_memory_text(std::string_view command);

// Appends all frames of one call to `out`; `payload` is the call's body and
// `call.payload` is not read. A call that would not fit the wire (a header
// name, the header count or the head over their fields or the frame limit,
// a payload over kMaxPayloadBytes) appends nothing and answers the text the
// page gets instead.
std::optional<std::string> encode_call(const WireCall& call, std::string_view payload, std::vector<uint8_t>& out);
// Appends only the head frame of a call whose payload of `payload_size`
// bytes the caller sends itself in pieces of kPieceBytes, each framed as
// every frame is; refuses as encode_call does.
std::optional<std::string> encode_call_head(const WireCall& call, uint64_t payload_size, std::vector<uint8_t>& out);
// Appends all frames of one answer. An answer whose JSON is over
// kMaxPayloadBytes goes as a rejection that says so.
void encode_answer(CallId id, bool resolved, std::string_view json, std::vector<uint8_t>& out);
// Appends all frames of an event or a channel message for one page; appends
// nothing and answers false when the name or the JSON would not fit the wire.
bool encode_page_delivery(DeliveryKind kind, uint64_t page, std::string_view name, std::string_view json,
                          std::vector<uint8_t>& out);

// Collects bytes as they arrive and hands out whole frame bodies in order.
class FrameReader {
 public:
  void append(const uint8_t* data, size_t size);
  // The next whole frame's body, or nothing until more bytes arrive. Sets
  // `broken` when the stream announces a frame over kMaxFrameBytes. The body
  // lies in the reader's buffer and stays valid until the next append.
  std::optional<std::string_view> next();
  bool broken() const { return broken_; }

 private:
  std::string buffer_;
  size_t start_ = 0;
  bool broken_ = false;
};

// Puts whole messages together from their frames. The payload is held as
// its pieces arrive, never reserved from the size a head announces. A
// message whose payload is over `max_payload` comes out with its loss set
// (calls) or `too_large` set (deliveries) and no payload: its pieces are
// read and dropped, never held. A head or piece that does not parse sets
// `broken`, and nothing comes out after it.
//
// The call reader also drops the pieces of a call whose head the admission
// check refuses, and of one whose payload memory cannot be had; the call
// comes out whole, with its loss set, once its last piece is read. The
// delivery reader lets std::bad_alloc through.
template <class Message>
class MessageReader {
 public:
  // Looks at a head whose payload is still to come; false drops its pieces.
  using Admission = std::function<bool(const Message& head)>;

  explicit MessageReader(uint64_t max_payload = kMaxPayloadBytes, Admission admit = nullptr)
      : max_payload_(max_payload), admit_(std::move(admit)) {}

  void append(const uint8_t* data, size_t size) { frames_.append(data, size); }
  std::optional<Message> next();
  bool broken() const { return broken_ || frames_.broken(); }

 private:
  FrameReader frames_;
  uint64_t max_payload_;
  Admission admit_;
  // The message whose pieces are still arriving, its payload's size and how
  // many bytes of it are left.
  std::optional<Message> assembling_;
  uint64_t announced_ = 0;
  uint64_t remaining_ = 0;
  bool broken_ = false;
};

using CallReader = MessageReader<WireCall>;
using DeliveryReader = MessageReader<WireDelivery>;

extern template class MessageReader<WireCall>;
extern template class MessageReader<WireDelivery>;

}  // namespace cadra::host::bridge
