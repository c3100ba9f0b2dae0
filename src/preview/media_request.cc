/*
 * Parses the media sink's HTTP/1.1 requests from a byte stream. MediaRequestReader keeps one
 * 8192-byte buffer, and fill refills it only once begin_ reaches end_. read_line and read_exact
 * consume from that window, so bytes that follow one request stay there for the next call of next.
 * next reads the request line and the header lines under shrinking byte limits and checks each for
 * valid UTF-8. It then reads a POST body of Content-Length bytes. The decoding helpers assume text
 * that is_valid_utf8 has already passed.
 */
#include "preview/media_request.h"

#include <algorithm>
#include <limits>

#include "preview/decimal.h"
#include "preview/media_order.h"

namespace cadra::preview {
namespace {

// The code point starting at `text[at]` of valid UTF-8, and its length.
char32_t decode(std::string_view text, size_t at, size_t& length) {
  // Only the lead byte picks the length, and continuation bytes are not checked. For example, C3
  // A9 gives (0x03 << 6) | 0x29 = 0xE9.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  if (lead < 0xE0) {
    length = 2;
    return (char32_t(lead & 0x1F) << 6) | (byte(1) & 0x3F);
  }
  if (lead < 0xF0) {
    length = 3;
    return (char32_t(lead & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  }
  length = 4;
  return (char32_t(lead & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) |
         (byte(3) & 0x3F);
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Steps back over 10xxxxxx bytes to the lead byte of the last code point and drops it while it is
// white space. For example, "ab" followed by C2 A0 loses its last two bytes.
std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t length;
    if (!is_white_space(decode(text, start, length))) break;
    text = text.substr(0, start);
  }
  return text;
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    size_t length;
    if (!is_white_space(decode(text, 0, length))) break;
    text.remove_prefix(length);
  }
  return text;
}

// The first two words of the text, split at runs of white space.
std::pair<std::string_view, std::string_view> first_two_words(std::string_view text) {
  // A missing word stays an empty view, so a request line with one word gives an empty target.
  std::string_view words[2];
  size_t found = 0;
  size_t at = 0;
  while (found < 2 && at < text.size()) {
    size_t length;
    while (at < text.size() && is_white_space(decode(text, at, length))) at += length;
    size_t start = at;
    while (at < text.size() && !is_white_space(decode(text, at, length))) at += length;
    // After a run of white space that reaches the end of the text, no word is recorded.
    if (at > start) words[found++] = text.substr(start, at - start);
  }
  return {words[0], words[1]};
}

// Only `text` is lowered, so the second argument must already be lowercase.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lowercase) {
  return text.size() == lowercase.size() && std::equal(text.begin(), text.end(), lowercase.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

constexpr std::string_view kTargetPrefix = "/w/";
constexpr std::string_view kSeqMarker = "?seq=";

}  // namespace

// Rejects stray continuation bytes, the leads C0, C1 and F5 to FF, cut-off sequences, overlong
// forms, surrogates and values past U+10FFFF. Only the second byte gets a narrowed range; later
// bytes need just the 10xxxxxx form. For example, ED A0 80 fails because A0 is above 9F.
bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    if (byte(i + 1) < low || byte(i + 1) > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// The indices change only on a successful read, so after the end of the stream or an error the
// buffer still counts as empty and the next call reads again.
ssize_t MediaRequestReader::fill() {
  ssize_t got = read_(buffer_.data(), buffer_.size());
  if (got > 0) {
    begin_ = 0;
    end_ = static_cast<size_t>(got);
  }
  return got;
}

MediaRequestReader::LineRead MediaRequestReader::read_line(std::string& line, size_t limit) {
  line.clear();
  while (true) {
    if (begin_ == end_) {
      ssize_t got = fill();
      if (got < 0) return LineRead::failed;
      // A last line without an LF before the end of the stream still counts as a line.
      if (got == 0) return line.empty() ? LineRead::end : LineRead::line;
    }
    auto* start = buffer_.data() + begin_;
    auto* stop = buffer_.data() + end_;
    auto* newline = std::find(start, stop, static_cast<uint8_t>('\n'));
    auto* taken_end = newline != stop ? newline + 1 : stop;
    // The check comes before the append and includes the line ending. A line therefore never holds
    // more than `limit` bytes, and too_long can come before any LF has arrived.
    if (line.size() + static_cast<size_t>(taken_end - start) > limit) return LineRead::too_long;
    line.append(reinterpret_cast<const char*>(start), static_cast<size_t>(taken_end - start));
    begin_ += static_cast<size_t>(taken_end - start);
    if (newline != stop) return LineRead::line;
  }
}

bool MediaRequestReader::read_exact(size_t size, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(size);
  while (out.size() < size) {
    // The end of the stream or an error before `size` bytes arrive fails the read.
    if (begin_ == end_ && fill() <= 0) return false;
    size_t take = std::min(size - out.size(), end_ - begin_);
    out.insert(out.end(), buffer_.begin() + static_cast<ptrdiff_t>(begin_),
               buffer_.begin() + static_cast<ptrdiff_t>(begin_ + take));
    begin_ += take;
  }
  return true;
}

std::optional<MediaRequest> MediaRequestReader::next() {
  // Cleared so that overflow() reports only this call's reason.
  overflow_.reset();
  std::string request_line;
  LineRead read = read_line(request_line, kMaxRequestLineBytes);
  if (read == LineRead::too_long) overflow_ = HeadOverflow::request_line;
  if (read != LineRead::line || !is_valid_utf8(request_line)) return std::nullopt;

  MediaRequest request;
  uint64_t content_length = 0;
  // The request line is at most 8192 bytes, so this cannot underflow. Subtracting each header line
  // keeps the whole head within 65536 bytes.
  size_t head_left = kMaxRequestHeadBytes - request_line.size();
  std::string header;
  while (true) {
    read = read_line(header, head_left);
    if (read == LineRead::too_long) overflow_ = HeadOverflow::head;
    if (read != LineRead::line || !is_valid_utf8(header)) return std::nullopt;
    head_left -= header.size();
    // Trimming removes the CR, so a line of only "\r\n" ends the head.
    std::string_view trimmed = trim_end(header);
    if (trimmed.empty()) break;
    size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trimmed.substr(0, colon);
    std::string_view value = trim_start(trimmed.substr(colon + 1));
    if (equals_ignoring_ascii_case(name, "content-length")) {
      // A value that does not parse becomes the largest uint64_t, which the size check below
      // rejects for a POST. A later Content-Length header overrides an earlier one.
      content_length = parse_decimal_u64(value).value_or(std::numeric_limits<uint64_t>::max());
    } else if (equals_ignoring_ascii_case(name, "host")) {
      request.host = std::string(value);
    }
  }

  auto [method, target] = first_two_words(request_line);
  request.target = std::string(target);
  // OPTIONS is matched case-sensitively, like POST, and its answer does not depend on
  // Content-Length.
  if (method == "OPTIONS") return request;
  if (method != "POST" || content_length > kMaxMediaPieceBytes) return std::nullopt;
  request.method = MediaRequest::Method::post;
  // The cast cannot truncate, because content_length has just been checked against 262144.
  if (!read_exact(static_cast<size_t>(content_length), request.body)) return std::nullopt;
  return request;
}

// The first "?seq=" splits the target. The token runs up to the first slash after "/w/", and the
// stream id is everything after that slash. For example, "/w/ab/s1?seq=3" gives ab, s1 and 3.
std::optional<MediaTarget> parse_media_target(std::string_view target) {
  std::string_view path = target;
  std::string_view seq_text;
  if (size_t marker = target.find(kSeqMarker); marker != std::string_view::npos) {
    path = target.substr(0, marker);
    seq_text = target.substr(marker + kSeqMarker.size());
  }
  if (!path.starts_with(kTargetPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kTargetPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto seq = parse_decimal_u64(seq_text);
  if (!seq) return std::nullopt;
  return MediaTarget{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)), *seq};
}

}  // namespace cadra::preview
