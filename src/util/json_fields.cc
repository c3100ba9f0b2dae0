#include "util/json_fields.h"

#include <locale.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "util/utf8.h"

namespace cadra {
namespace {

// Bytes that a string may hold as they are: printable ASCII but the quote
// and the backslash.
constexpr std::array<bool, 256> make_plain() {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}
constexpr auto kPlain = make_plain();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks one JSON text front to back.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return at_ == text_.size(); }
  size_t at() const { return at_; }
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  void skip_bom() {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
  }

  void skip_space() {
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }

  bool take(char c) {
    if (peek() != c || at_end()) return false;
    ++at_;
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // A string from its opening quote; `raw` gets its characters.
  bool string(std::string_view& raw, bool& escaped) {
    if (!take('"')) return false;
    const size_t begin = at_;
    escaped = false;
    while (true) {
      while (at_ < text_.size() && kPlain[static_cast<uint8_t>(text_[at_])]) ++at_;
      if (at_end()) return false;
      const auto c = static_cast<uint8_t>(text_[at_]);
      if (c == '"') {
        raw = text_.substr(begin, at_ - begin);
        ++at_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
  }

  bool number() {
    const size_t begin = at_;
    take('-');
    if (!take('0')) {
      if (!digits()) return false;
    }
    bool exponent = false;
    if (take('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      exponent = true;
      ++at_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    // A number of fewer digits than a double's largest power of ten and
    // no exponent always fits; any other is refused when it overflows.
    if (exponent || at_ - begin > 300) return finite(text_.substr(begin, at_ - begin));
    return true;
  }

 private:
  bool digits() {
    const size_t begin = at_;
    while (peek() >= '0' && peek() <= '9' && !at_end()) ++at_;
    return at_ > begin;
  }

  bool finite(std::string_view token) {
    // Read in the "C" locale, whatever the program's: the decimal point is
    // always a full stop.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    std::string copy(token);
    return std::isfinite(strtod_l(copy.c_str(), nullptr, c_locale));
  }

  // Four hexadecimal digits after "\u".
  bool code_unit(uint32_t& unit) {
    if (text_.size() - at_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_value(text_[at_ + i]);
      if (digit < 0) return false;
      unit = unit << 4 | static_cast<uint32_t>(digit);
    }
    at_ += 4;
    return true;
  }

  bool escape() {
    ++at_;  // the backslash
    if (at_end()) return false;
    char c = text_[at_++];
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
      case 'u': {
        uint32_t unit = 0;
        if (!code_unit(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        uint32_t low = 0;
        return literal("\\u") && code_unit(low) && low >= 0xDC00 && low <= 0xDFFF;
      }
      default:
        return false;
    }
  }

  // One character of two to four bytes, by the ranges of RFC 3629; a
  // control character, which a string may not hold as it is, is refused.
  bool utf8_sequence() {
    const Utf8Scan scan = scan_utf8(text_, at_);
    if (!scan.valid || static_cast<uint8_t>(text_[at_]) < 0x80) return false;
    at_ += scan.length;
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
};


uint32_t code_unit_at(std::string_view raw, size_t at) {
  uint32_t unit = 0;
  for (size_t i = 0; i < 4; ++i) unit = unit << 4 | static_cast<uint32_t>(hex_value(raw[at + i]));
  return unit;
}

}  // namespace

std::optional<std::vector<JsonStringMember>> find_json_string_members(std::string_view text,
                                                                      std::span<const std::string_view> keys) {
  std::vector<JsonStringMember> found(keys.size());
  Scanner scan(text);
  scan.skip_bom();
  // The containers open around the scanner: true for an object.
  std::vector<bool> open;
  // The member of the top-level object whose value comes next, if wanted.
  JsonStringMember* member = nullptr;
  while (true) {
    // One value.
    scan.skip_space();
    const char c = scan.peek();
    if (scan.at_end()) return std::nullopt;
    bool opened = false;
    if (c == '{' || c == '[') {
      scan.take(c);
      scan.skip_space();
      const bool object = c == '{';
      if (!scan.take(object ? '}' : ']')) {
        open.push_back(object);
        opened = true;
      }
      if (member) member->kind = JsonStringMember::Kind::other;
    } else if (c == '"') {
      std::string_view raw;
      bool escaped = false;
      if (!scan.string(raw, escaped)) return std::nullopt;
      if (member) *member = {JsonStringMember::Kind::string, raw, escaped};
    } else {
      if (!(scan.literal("true") || scan.literal("false") || scan.literal("null") ||
            ((c == '-' || (c >= '0' && c <= '9')) && scan.number()))) {
        return std::nullopt;
      }
      if (member) member->kind = JsonStringMember::Kind::other;
    }
    member = nullptr;
    // What follows it: a member's key, the next element, or the end of one
    // or more containers.
    if (!opened) {
      while (true) {
        if (open.empty()) {
          // nlohmann::json reads a NUL byte where a token would begin as
          // the end of the input, whatever follows it.
          scan.skip_space();
          return scan.at_end() || scan.peek() == '\0' ? std::optional(std::move(found)) : std::nullopt;
        }
        scan.skip_space();
        if (scan.take(',')) break;
        if (!scan.take(open.back() ? '}' : ']')) return std::nullopt;
        open.pop_back();
      }
    }
    if (!open.back()) continue;
    // A member's key and its colon.
    scan.skip_space();
    std::string_view key;
    bool escaped = false;
    if (!scan.string(key, escaped)) return std::nullopt;
    scan.skip_space();
    if (!scan.take(':')) return std::nullopt;
    if (open.size() == 1) {
      std::string resolved = escaped ? unescape_json_string(key) : std::string();
      std::string_view name = escaped ? std::string_view(resolved) : key;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == name) member = &found[i];
      }
    }
  }
}

std::string unescape_json_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t at = 0; at < raw.size();) {
    if (raw[at] != '\\') {
      out += raw[at++];
      continue;
    }
    const char c = raw[at + 1];
    at += 2;
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t point = code_unit_at(raw, at);
        at += 4;
        if (point >= 0xD800 && point <= 0xDBFF) {
          point = 0x10000 + ((point - 0xD800) << 10) + (code_unit_at(raw, at + 2) - 0xDC00);
          at += 6;
        }
        append_utf8(out, point);
        break;
      }
      default: out += c; break;
    }
  }
  return out;
}

}  // namespace cadra
