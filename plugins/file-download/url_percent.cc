/*
 * Turns bytes into "%XX" escapes according to one of three encode sets, and turns "%XX" escapes
 * with two hex digits back into bytes; encoding and decoding share no state.
 */
#include "url_percent.h"

namespace cadra::file_download {
namespace {

// Every set contains the controls below 0x20 and the bytes above 0x7E, so c0_control stops there.
// The other two sets add space, '"', '#', '<' and '>', and then '\'' for special_query only, or
// ?^`{} for path only.
bool in_set(unsigned char c, PercentEncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == PercentEncodeSet::c0_control) return false;
  switch (c) {
    case ' ': case '"': case '#': case '<': case '>':
      return true;
    case '\'':
      return set == PercentEncodeSet::special_query;
    case '?': case '^': case '`': case '{': case '}':
      return set == PercentEncodeSet::path;
    default:
      return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view input, PercentEncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(input.size());
  for (unsigned char c : input) {
    if (in_set(c, set)) {
      out += '%';
      // Writes the high nibble, then the low one, in upper-case hex, so byte 0xE9 gives "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 && hex_value(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

}  // namespace cadra::file_download
