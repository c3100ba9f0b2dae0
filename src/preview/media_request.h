#pragma once
// Reading the HTTP/1.1 requests that local pages send to the media sink, from
// any byte stream (a socket in the sink, memory in tests and the fuzzer).
//
// A connection carries any number of requests. The reader yields OPTIONS and
// POST requests; everything that must close the connection without an answer
// yields nothing: a head cut short, unreadable or not valid UTF-8, another
// method, a POST whose Content-Length is over 262,144 bytes or not a number,
// and a body cut short. Among the headers only Content-Length and Host are
// interpreted.
//
// A head is bounded: a request line longer than kMaxRequestLineBytes, or a
// head (request line and headers) longer than kMaxRequestHeadBytes, also
// yields nothing, and overflow() then says which limit it passed, so that the
// sink can answer 414 or 431 before it closes the connection. The reader never
// holds more of a head than these limits.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace cadra::preview {

// Each limit counts the line endings.
inline constexpr size_t kMaxRequestLineBytes = 8192;
inline constexpr size_t kMaxRequestHeadBytes = 65536;

struct MediaRequest {
  enum class Method { options, post };
  Method method = Method::options;
  std::string target;
  // The value of the last Host header, trimmed; nothing without one.
  std::optional<std::string> host;
  std::vector<uint8_t> body;  // empty for OPTIONS
};

// Which limit a head passed.
enum class HeadOverflow { request_line, head };

class MediaRequestReader {
 public:
  // Reads at most `size` bytes into `buffer`: the count read, 0 at the end of
  // the stream, or a negative value for an error.
  using ReadFunction = std::function<ssize_t(uint8_t* buffer, size_t size)>;

  explicit MediaRequestReader(ReadFunction read) : read_(std::move(read)) {}

  // The next request, or nothing when the connection is to be closed.
  std::optional<MediaRequest> next();

  // After next() answered nothing: the limit that the head passed, if that
  // was the reason. Cleared by the next call of next().
  std::optional<HeadOverflow> overflow() const { return overflow_; }

 private:
  enum class LineRead { line, end, failed, too_long };
  // Bytes up to and including the next LF, or up to the end of the stream;
  // too_long as soon as the line would pass `limit` bytes.
  LineRead read_line(std::string& line, size_t limit);
  bool read_exact(size_t size, std::vector<uint8_t>& out);
  // Refills the empty buffer; answers what the read function answered.
  ssize_t fill();

  ReadFunction read_;
  std::array<uint8_t, 8192> buffer_{};
  size_t begin_ = 0;
  size_t end_ = 0;
  std::optional<HeadOverflow> overflow_;
};

// The parts of a POST target "/w/" + token + "/" + stream id + "?seq=" + n.
struct MediaTarget {
  std::string token;
  std::string stream_id;
  uint64_t seq = 0;
};

// Nothing when the target has another shape (the sink answers 409).
std::optional<MediaTarget> parse_media_target(std::string_view target);

bool is_valid_utf8(std::string_view text);

}  // namespace cadra::preview
