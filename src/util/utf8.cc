/*
 * Checks one UTF-8 sequence strictly and encodes code points; the bounds on the first continuation
 * byte, chosen by lead byte, reject overlong forms, surrogates and values above U+10FFFF.
 */
#include "util/utf8.h"

#include <cstdint>

namespace cadra {

Utf8Scan scan_utf8(std::string_view s, size_t i) {
  uint8_t b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {true, 1};
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, so they fall through to invalid.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 1};
  }
  size_t k = 1;
  // Stops at the end of the string, so a cut-off sequence is invalid and its length counts only
  // the bytes present.
  for (; k <= need && i + k < s.size(); ++k) {
    uint8_t b = static_cast<uint8_t>(s[i + k]);
    uint8_t low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
    if (b < low || b > high) break;
  }
  // For ED A0 80, A0 is above the bound 9F, so k stays 1: invalid, length 1.
  return {k == need + 1, k};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace cadra
