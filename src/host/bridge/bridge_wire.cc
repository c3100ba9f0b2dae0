#include "host/bridge/bridge_wire.h"

#include <cstring>

namespace cadra::host::bridge {
namespace {

template <class T>
void put(std::vector<uint8_t>& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_bytes(std::vector<uint8_t>& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Reads fields front to back; any read past the end marks the whole body bad.
class Fields {
 public:
  explicit Fields(std::string_view body) : body_(body) {}

  template <class T>
  T take() {
    T value = 0;
    if (body_.size() - offset_ < sizeof(T) || bad_) {
      bad_ = true;
      return value;
    }
    for (size_t i = 0; i < sizeof(T); ++i) {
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

  std::string_view rest() {
    std::string_view bytes = bad_ ? std::string_view() : body_.substr(offset_);
    offset_ = body_.size();
    return bytes;
  }

  bool bad() const { return bad_; }

 private:
  std::string_view body_;
  size_t offset_ = 0;
  bool bad_ = false;
};

// Reserves the length field and fills it in once the frame is complete.
class FrameWriter {
 public:
  explicit FrameWriter(std::vector<uint8_t>& out) : out_(out), start_(out.size()) { put<uint32_t>(out_, 0); }
  ~FrameWriter() {
    auto length = static_cast<uint32_t>(out_.size() - start_ - sizeof(uint32_t));
    for (size_t i = 0; i < sizeof(uint32_t); ++i) out_[start_ + i] = static_cast<uint8_t>(length >> (8 * i));
  }

 private:
  std::vector<uint8_t>& out_;
  size_t start_;
};

}  // namespace

void encode_call(const WireCall& call, std::string_view payload, std::vector<uint8_t>& out) {
  FrameWriter frame(out);
  put<uint32_t>(out, call.id);
  put<uint64_t>(out, call.page);
  put<uint8_t>(out, static_cast<uint8_t>(call.kind));
  put<uint16_t>(out, static_cast<uint16_t>(call.command.size()));
  put_bytes(out, call.command);
  put<uint16_t>(out, static_cast<uint16_t>(call.key.size()));
  put_bytes(out, call.key);
  put<uint16_t>(out, static_cast<uint16_t>(call.headers.size()));
  for (const auto& [name, value] : call.headers) {
    put<uint16_t>(out, static_cast<uint16_t>(name.size()));
    put_bytes(out, name);
    put<uint32_t>(out, static_cast<uint32_t>(value.size()));
    put_bytes(out, value);
  }
  put_bytes(out, payload);
}

void encode_answer(uint32_t id, bool resolved, std::string_view json, std::vector<uint8_t>& out) {
  FrameWriter frame(out);
  put<uint32_t>(out, id);
  put<uint8_t>(out, resolved ? 1 : 0);
  put_bytes(out, json);
}

std::optional<WireCall> decode_call(std::string_view body) {
  Fields fields(body);
  WireCall call;
  call.id = fields.take<uint32_t>();
  call.page = fields.take<uint64_t>();
  uint8_t kind = fields.take<uint8_t>();
  if (kind > static_cast<uint8_t>(PayloadKind::raw)) return std::nullopt;
  call.kind = static_cast<PayloadKind>(kind);
  call.command = fields.take_bytes(fields.take<uint16_t>());
  call.key = fields.take_bytes(fields.take<uint16_t>());
  uint16_t header_count = fields.take<uint16_t>();
  for (uint16_t i = 0; i < header_count && !fields.bad(); ++i) {
    std::string name(fields.take_bytes(fields.take<uint16_t>()));
    std::string value(fields.take_bytes(fields.take<uint32_t>()));
    call.headers.emplace_back(std::move(name), std::move(value));
  }
  std::string_view payload = fields.rest();
  if (fields.bad()) return std::nullopt;
  call.payload.assign(payload.begin(), payload.end());
  return call;
}

std::optional<WireAnswer> decode_answer(std::string_view body) {
  Fields fields(body);
  WireAnswer answer;
  answer.id = fields.take<uint32_t>();
  uint8_t outcome = fields.take<uint8_t>();
  answer.json = fields.rest();
  if (fields.bad() || outcome > 1) return std::nullopt;
  answer.resolved = outcome == 1;
  return answer;
}

void FrameReader::append(const uint8_t* data, size_t size) {
  // Bytes already handed out are dropped before the buffer grows again.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(reinterpret_cast<const char*>(data), size);
}

std::optional<std::string> FrameReader::next() {
  if (broken_ || buffer_.size() - start_ < sizeof(uint32_t)) return std::nullopt;
  uint32_t length = 0;
  for (size_t i = 0; i < sizeof(uint32_t); ++i) {
    length |= static_cast<uint32_t>(static_cast<uint8_t>(buffer_[start_ + i])) << (8 * i);
  }
  if (length > kMaxFrameBytes) {
    broken_ = true;
    return std::nullopt;
  }
  if (buffer_.size() - start_ - sizeof(uint32_t) < length) return std::nullopt;
  std::string body = buffer_.substr(start_ + sizeof(uint32_t), length);
  start_ += sizeof(uint32_t) + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return body;
}

}  // namespace cadra::host::bridge
