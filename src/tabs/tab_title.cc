/*
 * Normalizes a requested tab title. It decodes UTF-8 by hand, replacing malformed bytes with
 * U+FFFD, and treats white space and control characters as separators. Each run of separators
 * between kept characters becomes one space, with none at the start or end. It stops after 200
 * code points, counting those spaces.
 */
#include "tabs/tab_title.h"

#include <cstdint>

#include "util/utf8.h"

namespace cadra::tabs {

namespace {

constexpr size_t max_title_code_points = 200;
constexpr char32_t replacement = 0xFFFD;

// Decodes one code point at `at` and advances past it; a malformed sequence
// yields U+FFFD for its first byte.
char32_t next_code_point(std::string_view text, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  // Callers only pass at < text.size().
  const uint8_t lead = byte(at);
  size_t length;
  char32_t value;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    ++at;
    return replacement;
  }
  // Only the lead byte is consumed. Example: a trailing "\xE2\x82" yields two U+FFFD, because 0x82
  // is then read as an invalid lead.
  if (at + length > text.size()) {
    ++at;
    return replacement;
  }
  for (size_t i = 1; i < length; ++i) {
    const uint8_t continuation = byte(at + i);
    if ((continuation & 0xC0) != 0x80) {
      ++at;
      return replacement;
    }
    value = (value << 6) | (continuation & 0x3F);
  }
  // Rejects three- and four-byte overlong forms, values above U+10FFFF (which 0xF4 can produce),
  // and UTF-16 surrogates.
  const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++at;
    return replacement;
  }
  at += length;
  return value;
}


// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// C0 controls, DEL and C1 controls. This overlaps with white space for 0x09 to 0x0D and 0x85, and
// either test makes a character a separator.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string normalize_tab_title(std::string_view title) {
  std::string out;
  size_t kept = 0;
  bool gap = false;
  for (size_t at = 0; at < title.size() && kept < max_title_code_points;) {
    const char32_t c = next_code_point(title, at);
    if (is_white_space(c) || is_control(c)) {
      // Separators only open a gap once something is kept, so leading ones are dropped. Trailing
      // ones never emit a space, because a space is written only before a following character.
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out += ' ';
      gap = false;
      // The joining space counts toward the 200, and reaching the limit on it ends the loop.
      if (++kept == max_title_code_points) break;
    }
    append_utf8(out, c);
    ++kept;
  }
  // Example: "  \t " has no kept characters, so it gives "Cadra".
  return out.empty() ? "Cadra" : out;
}

}  // namespace cadra::tabs
