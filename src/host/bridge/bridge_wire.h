#pragma once
// The frames the page bridge's web process extension and the program
// exchange over their private socket pair. Both ends are trusted code of this
// program; the frames still carry their own lengths, and a frame that does not
// parse ends the connection instead of being guessed at.
//
// Every frame is a 4-byte length (little-endian, the bytes after it) followed
// by its fields:
// - a call, extension to program: call id (u32), page id (u64), payload kind
//   (u8: 0 JSON text, 1 raw bytes), command (u16 length + bytes), invoke key
//   (u16 length + bytes), header count (u16), each header as name (u16 length
//   + bytes) and value (u32 length + bytes), then the payload to the end;
// - an answer, program to extension: call id (u32), outcome (u8: 1 resolved,
//   0 rejected), then the answer's JSON text to the end.
//
// Pure C++ without the program's other libraries: the extension links this
// file alone into the web process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cadra::host::bridge {

// A frame larger than this ends the connection: no call of the page comes
// near it (the largest, a media piece, is 256 KiB).
inline constexpr uint32_t kMaxFrameBytes = 64u << 20;

enum class PayloadKind : uint8_t { json = 0, raw = 1 };

struct WireCall {
  uint32_t id = 0;
  uint64_t page = 0;
  PayloadKind kind = PayloadKind::json;
  std::string command;
  std::string key;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> payload;
};

struct WireAnswer {
  uint32_t id = 0;
  bool resolved = false;
  std::string json;
};

// Appends one whole frame to `out`. `payload` is the call's body.
void encode_call(const WireCall& call, std::string_view payload, std::vector<uint8_t>& out);
void encode_answer(uint32_t id, bool resolved, std::string_view json, std::vector<uint8_t>& out);

// The fields of one frame's body (the bytes after its length), or nothing
// when they do not parse.
std::optional<WireCall> decode_call(std::string_view body);
std::optional<WireAnswer> decode_answer(std::string_view body);

// Collects bytes as they arrive and hands out whole frame bodies in order.
class FrameReader {
 public:
  void append(const uint8_t* data, size_t size);
  // The next whole frame's body, or nothing until more bytes arrive. Sets
  // `broken` when the stream announces a frame over kMaxFrameBytes.
  std::optional<std::string> next();
  bool broken() const { return broken_; }

 private:
  std::string buffer_;
  size_t start_ = 0;
  bool broken_ = false;
};

}  // namespace cadra::host::bridge
