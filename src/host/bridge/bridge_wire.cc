/*
 * Encodes and decodes the bridge's little-endian wire format. Each frame is a 32-bit body length
 * followed by the body. A message is a head frame, which starts with the 64-bit payload size and
 * then kind-specific fields, followed by the payload split into frames of at most kPieceBytes
 * each. Encoders append whole messages to a byte vector. FrameReader cuts a byte stream into frame
 * bodies, and MessageReader joins a head with its pieces into a WireCall or WireDelivery. When a
 * payload is too large, refused or cannot be allocated, its pieces are still consumed, so the
 * stream stays aligned.
 */
#include "host/bridge/bridge_wire.h"

#include <algorithm>
#include <cstring>

namespace cadra::host::bridge {
namespace {

template <class T>
void put(std::vector<uint8_t>& out, T value) {
  // Lowest byte first; a uint16_t of 0x1234 is written as 0x34, 0x12.
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Byte pointers of the vector's own type, so that the copy is one block move.
void append_bytes(std::vector<uint8_t>& out, std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  out.insert(out.end(), data, data + bytes.size());
}


// Reads fields front to back; any read past the end marks the whole body bad.
class Fields {
 public:
  explicit Fields(std::string_view body) : body_(body) {}

  template <class T>
  T take() {
    T value = 0;
    // offset_ never passes the body's size, so the subtraction cannot wrap. Once a read fails,
    // every later read fails too and returns zero.
    if (body_.size() - offset_ < sizeof(T) || bad_) {
      bad_ = true;
      return value;
    }
    for (size_t i = 0; i < sizeof(T); ++i) {
      // The byte is widened to T before the shift, so shifts of 8 bits or more keep their bits in
      // wider types.
      value |= static_cast<T>(static_cast<T>(static_cast<uint8_t>(body_[offset_ + i])) << (8 * i));
    }
    offset_ += sizeof(T);
    return value;
  }

  std::string_view take_bytes(size_t size) {
    if (bad_ || body_.size() - offset_ < size) {
      bad_ = true;
      return {};
    }
    std::string_view bytes = body_.substr(offset_, size);
    offset_ += size;
    return bytes;
  }

  // A body counts as decoded only when it was read exactly to its end. Trailing bytes reject it
  // just as a short body does.
  bool at_end() const { return !bad_ && offset_ == body_.size(); }
  bool bad() const { return bad_; }

 private:
  std::string_view body_;
  size_t offset_ = 0;
  bool bad_ = false;
};

// Reserves the length field and fills it in once the frame is complete.
class FrameWriter {
 public:
  // The frame covers everything appended while the writer is alive. Scoping decides where a frame
  // ends, as in the braces of encode_answer, which close the head frame before the pieces.
  explicit FrameWriter(std::vector<uint8_t>& out) : out_(out), start_(out.size()) { put<uint32_t>(out_, 0); }
  ~FrameWriter() {
    auto length = static_cast<uint32_t>(out_.size() - start_ - sizeof(uint32_t));
    for (size_t i = 0; i < sizeof(uint32_t); ++i) out_[start_ + i] = static_cast<uint8_t>(length >> (8 * i));
  }

 private:
  std::vector<uint8_t>& out_;
  size_t start_;
};

// The head's bytes, given its fields' sizes.
uint64_t call_head_size(const WireCall& call) {
  // Payload size, id, page, document and kind, then command, key and header count with their
  // 16-bit lengths, then each header as a 16-bit name length, the name, a 32-bit value length and
  // the value. The frame's own length field is not included.
  uint64_t size = sizeof(uint64_t) + sizeof(CallId) + 2 * sizeof(uint64_t) + sizeof(uint8_t);
  size += sizeof(uint16_t) + call.command.size() + sizeof(uint16_t) + call.key.size() + sizeof(uint16_t);
  for (const auto& [name, value] : call.headers) size += sizeof(uint16_t) + name.size() + sizeof(uint32_t) + value.size();
  return size;
}

// Makes room for `size` more bytes in one step, so that a large message is
// not copied again at every doubling of the buffer; small ones keep the
// buffer's usual growth.
void make_room(std::vector<uint8_t>& out, uint64_t size) {
  size_t needed = out.size() + size;
  // Growing to at least double the capacity keeps repeated small appends amortised, while a single
  // large message reserves its exact size at once.
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
}

// The bytes a payload takes on the wire: its pieces and their lengths.
uint64_t pieces_size(uint64_t payload_size) {
  // Each piece adds its 4-byte length. A payload of kPieceBytes + 1 makes two pieces and costs 8
  // extra bytes; an empty payload costs nothing.
  return payload_size + sizeof(uint32_t) * ((payload_size + kPieceBytes - 1) / kPieceBytes);
}

void put_pieces(std::vector<uint8_t>& out, std::string_view payload) {
  // An empty payload writes no piece frames, matching a head that announces size 0.
  for (size_t at = 0; at < payload.size(); at += kPieceBytes) {
    FrameWriter frame(out);
    append_bytes(out, payload.substr(at, kPieceBytes));
  }
}

// The checks run in order and the first failure's text is returned. Nothing is written for a
// refused call. The head must fit in one frame, because FrameReader rejects any frame longer than
// kMaxFrameBytes.
std::optional<std::string> refusal_of(const WireCall& call, uint64_t payload_size) {
  const std::string command = "Command " + call.command;
  if (call.command.size() > UINT16_MAX) return "Command names are at most 65535 bytes";
  if (call.key.size() > UINT16_MAX) return command + " has an invoke key longer than 65535 bytes";
  if (call.headers.size() > UINT16_MAX) return command + " has more than 65535 headers";
  for (const auto& [name, value] : call.headers) {
    if (name.size() > UINT16_MAX) return command + " has a header name longer than 65535 bytes";
  }
  if (call_head_size(call) > kMaxFrameBytes) return command + " has headers of more than 64 MiB";
  if (payload_size > kMaxPayloadBytes) return too_large_text(call.command);
  return std::nullopt;
}

void put_call_head(const WireCall& call, uint64_t payload_size, std::vector<uint8_t>& out) {
  // The field order must match decode_head, with the payload size first, because
  // MessageReader::next reads it before calling decode_head.
  FrameWriter frame(out);
  put<uint64_t>(out, payload_size);
  put<CallId>(out, call.id);
  put<uint64_t>(out, call.page);
  put<uint64_t>(out, call.document);
  put<uint8_t>(out, static_cast<uint8_t>(call.kind));
  put<uint16_t>(out, static_cast<uint16_t>(call.command.size()));
  append_bytes(out, call.command);
  put<uint16_t>(out, static_cast<uint16_t>(call.key.size()));
  append_bytes(out, call.key);
  put<uint16_t>(out, static_cast<uint16_t>(call.headers.size()));
  for (const auto& [name, value] : call.headers) {
    put<uint16_t>(out, static_cast<uint16_t>(name.size()));
    append_bytes(out, name);
    put<uint32_t>(out, static_cast<uint32_t>(value.size()));
    append_bytes(out, value);
  }
}

bool decode_head(Fields& fields, WireCall& call) {
  call.id = fields.take<CallId>();
  call.page = fields.take<uint64_t>();
  call.document = fields.take<uint64_t>();
  uint8_t kind = fields.take<uint8_t>();
  // Any kind byte beyond the last PayloadKind rejects the head rather than being cast into an enum
  // value that does not exist.
  if (kind > static_cast<uint8_t>(PayloadKind::document_shown)) return false;
  call.kind = static_cast<PayloadKind>(kind);
  // Each string's length is read first and then used as the take_bytes count. A failed length read
  // yields 0 and marks the body bad, which at_end() reports.
  call.command = fields.take_bytes(fields.take<uint16_t>());
  call.key = fields.take_bytes(fields.take<uint16_t>());
  uint16_t header_count = fields.take<uint16_t>();
  for (uint16_t i = 0; i < header_count && !fields.bad(); ++i) {
    std::string name(fields.take_bytes(fields.take<uint16_t>()));
    std::string value(fields.take_bytes(fields.take<uint32_t>()));
    call.headers.emplace_back(std::move(name), std::move(value));
  }
  return fields.at_end();
}

// An answer carries an id and an outcome byte that must be exactly 0 or 1. Event and channel
// deliveries carry a page and a name instead.
bool decode_head(Fields& fields, WireDelivery& delivery) {
  uint8_t kind = fields.take<uint8_t>();
  if (kind > static_cast<uint8_t>(DeliveryKind::channel)) return false;
  delivery.kind = static_cast<DeliveryKind>(kind);
  if (delivery.kind == DeliveryKind::answer) {
    delivery.id = fields.take<CallId>();
    uint8_t outcome = fields.take<uint8_t>();
    delivery.resolved = outcome == 1;
    return fields.at_end() && outcome <= 1;
  }
  delivery.page = fields.take<uint64_t>();
  delivery.name = fields.take_bytes(fields.take<uint16_t>());
  return fields.at_end();
}

// Appends one piece; false when its memory cannot be had. `announced` is
// the payload's whole size, past which the buffer never grows.
bool append_payload(WireCall& call, std::string_view piece, uint64_t announced) {
  return call.payload.append(piece, announced);
}
bool append_payload(WireDelivery& delivery, std::string_view piece, uint64_t) {
  delivery.json.append(piece);
  return true;
}

// A message that has already lost its payload takes no further pieces, but those pieces are still
// counted against the announced size.
bool admits_payload(const WireCall& call) { return call.loss == PayloadLoss::none; }
bool admits_payload(const WireDelivery& delivery) { return !delivery.too_large; }

// Gives back what was held of the payload and marks why the rest is dropped.
void lose_payload(WireCall& call, PayloadLoss loss) {
  call.payload = {};
  call.loss = loss;
}
void lose_payload(WireDelivery& delivery, PayloadLoss) {
  // Swapping with an empty string releases the memory already held, which clear() would keep.
  std::string().swap(delivery.json);
  delivery.too_large = true;
}

}  // namespace

std::string too_large_text(std::string_view command) {
  return "Command " + std::string(command) + " is larger than the 4 GiB a call may carry";
}

std::string out_of_memory_text(std::string_view command) {
  return "Command " + std::string(command) + " could not be received: out of memory";
}

// Head and all pieces go out in one call. On refusal the vector is left as it was.
std::optional<std::string> encode_call(const WireCall& call, std::string_view payload, std::vector<uint8_t>& out) {
  if (auto refusal = refusal_of(call, payload.size())) return refusal;
  make_room(out, sizeof(uint32_t) + call_head_size(call) + pieces_size(payload.size()));
  put_call_head(call, payload.size(), out);
  put_pieces(out, payload);
  return std::nullopt;
}

// Only the head frame, announcing payload_size, is written here; the pieces of that payload are
// not.
std::optional<std::string> encode_call_head(const WireCall& call, uint64_t payload_size, std::vector<uint8_t>& out) {
  if (auto refusal = refusal_of(call, payload_size)) return refusal;
  make_room(out, sizeof(uint32_t) + call_head_size(call));
  put_call_head(call, payload_size, out);
  return std::nullopt;
}

void encode_answer(CallId id, bool resolved, std::string_view json, std::vector<uint8_t>& out) {
  static const std::string too_large = "\"The answer is larger than the 4 GiB a call may carry\"";
  // An answer too large for the wire is turned into a rejection that carries a JSON string, so the
  // caller always gets a reply.
  if (json.size() > kMaxPayloadBytes) {
    resolved = false;
    json = too_large;
  }
  make_room(out, sizeof(uint32_t) + sizeof(uint64_t) + sizeof(uint8_t) + sizeof(CallId) + sizeof(uint8_t) +
                     pieces_size(json.size()));
  {
    FrameWriter frame(out);
    // Payload size, kind, id and outcome, matching the answer branch of the WireDelivery
    // decode_head.
    put<uint64_t>(out, json.size());
    put<uint8_t>(out, static_cast<uint8_t>(DeliveryKind::answer));
    put<CallId>(out, id);
    put<uint8_t>(out, resolved ? 1 : 0);
  }
  put_pieces(out, json);
}

bool encode_page_delivery(DeliveryKind kind, uint64_t page, std::string_view name, std::string_view json,
                          std::vector<uint8_t>& out) {
  // False means nothing was appended: the name must fit its 16-bit length and the JSON must fit
  // the payload limit.
  if (name.size() > UINT16_MAX || json.size() > kMaxPayloadBytes) return false;
  make_room(out, sizeof(uint32_t) + sizeof(uint64_t) + sizeof(uint8_t) + sizeof(uint64_t) + sizeof(uint16_t) +
                     name.size() + pieces_size(json.size()));
  {
    FrameWriter frame(out);
    put<uint64_t>(out, json.size());
    put<uint8_t>(out, static_cast<uint8_t>(kind));
    put<uint64_t>(out, page);
    put<uint16_t>(out, static_cast<uint16_t>(name.size()));
    append_bytes(out, name);
  }
  put_pieces(out, json);
  return true;
}

// The string_views that next() returned point into buffer_, and clearing, erasing or appending can
// move or overwrite those bytes. Each view must be used before the next append. For example, with
// 100 bytes and start_ at 60, the 60 consumed bytes are erased; with start_ at 40 they stay.
void FrameReader::append(const uint8_t* data, size_t size) {
  // Bytes already handed out are dropped before the buffer grows again.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(reinterpret_cast<const char*>(data), size);
}

std::optional<std::string_view> FrameReader::next() {
  // Fewer than 4 bytes cannot hold a length yet. A broken reader stays broken and returns nothing
  // from now on.
  if (broken_ || buffer_.size() - start_ < sizeof(uint32_t)) return std::nullopt;
  uint32_t length = 0;
  for (size_t i = 0; i < sizeof(uint32_t); ++i) {
    length |= static_cast<uint32_t>(static_cast<uint8_t>(buffer_[start_ + i])) << (8 * i);
  }
  // A frame longer than the limit breaks the stream for good, because its end can no longer be
  // found.
  if (length > kMaxFrameBytes) {
    broken_ = true;
    return std::nullopt;
  }
  // An incomplete body leaves start_ unchanged, so the same length is read again after more bytes
  // arrive.
  if (buffer_.size() - start_ - sizeof(uint32_t) < length) return std::nullopt;
  std::string_view body(buffer_.data() + start_ + sizeof(uint32_t), length);
  start_ += sizeof(uint32_t) + length;
  return body;
}


template <class Message>
std::optional<Message> MessageReader<Message>::next() {
  // Each pass reads one frame, either the next piece of the message being assembled or a new head.
  // The loop only returns once a message is complete, the bytes run out, or the stream breaks.
  while (!broken()) {
    auto body = frames_.next();
    if (!body) return std::nullopt;
    if (assembling_) {
      // A piece is never empty and never runs past its message.
      if (body->empty() || body->size() > remaining_) {
        broken_ = true;
        return std::nullopt;
      }
      remaining_ -= body->size();
      // When the memory for a piece cannot be had, the payload is dropped but the message is still
      // delivered, with PayloadLoss::out_of_memory, once its remaining pieces have gone by.
      if (admits_payload(*assembling_) && !append_payload(*assembling_, *body, announced_)) {
        lose_payload(*assembling_, PayloadLoss::out_of_memory);
      }
      if (remaining_ > 0) continue;
      Message whole = std::move(*assembling_);
      assembling_.reset();
      return whole;
    }
    Fields fields(*body);
    uint64_t size = fields.take<uint64_t>();
    Message message;
    if (!decode_head(fields, message)) {
      broken_ = true;
      return std::nullopt;
    }
    // A message with no payload has no piece frames and is complete with its head.
    if (size == 0) return message;
    // The payload's size limit is checked before admit_ is asked. A dropped payload still waits
    // for its pieces so the frames that follow stay aligned.
    if (size > max_payload_) {
      lose_payload(message, PayloadLoss::too_large);
    } else if (admit_ && !admit_(message)) {
      lose_payload(message, PayloadLoss::refused);
    }
    assembling_ = std::move(message);
    remaining_ = announced_ = size;
  }
  return std::nullopt;
}

// The template is defined in this file, so both message types are instantiated here for the code
// that uses them.
template class MessageReader<WireCall>;
template class MessageReader<WireDelivery>;

}  // namespace cadra::host::bridge
