/*
 * Encodes bytes as standard Base64 by indexing the alphabet with 6-bit groups, and strictly
 * decodes it through a 256-entry table built from the alphabet at compile time.
 * base64_decoded_size checks every full group against that table and passes only the last group to
 * base64_decode, so it learns the size without decoding the whole text.
 */
#include "util/base64.h"

#include <array>

namespace cadra {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every entry starts at -1 and only the 64 alphabet characters get their index, so '=' and white
// space read as -1, which the decoder refuses.
constexpr std::array<int8_t, 256> make_decoder() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kDecoder = make_decoder();

}  // namespace

// Both directions write into a buffer sized up front: they run once per
// preview piece, the decoding on the main thread.
std::string base64_encode(std::span<const uint8_t> bytes) {
  // Four characters per started group of three bytes, prefilled with '=': 4 bytes give (4+2)/3*4 =
  // 8 characters, and the tail writes only the characters its bytes fill, leaving the padding in
  // place.
  std::string text((bytes.size() + 2) / 3 * 4, '=');
  char* out = text.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, out += 4) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[0] = kAlphabet[(n >> 18) & 63];
    out[1] = kAlphabet[(n >> 12) & 63];
    out[2] = kAlphabet[(n >> 6) & 63];
    out[3] = kAlphabet[n & 63];
  }
  // With one leftover byte two characters are written and two '=' remain; with two, three are
  // written and one remains.
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    out[0] = kAlphabet[(n >> 18) & 63];
    out[1] = kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out[0] = kAlphabet[(n >> 18) & 63];
    out[1] = kAlphabet[(n >> 12) & 63];
    out[2] = kAlphabet[(n >> 6) & 63];
  }
  return text;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<uint8_t>();
  // Sized for full groups, then trimmed when the last group is padded: 8 characters ending in "=="
  // allocate 6 bytes and return 4.
  std::vector<uint8_t> bytes(text.size() / 4 * 3);
  uint8_t* out = bytes.data();
  auto value = [&](size_t at) { return kDecoder[static_cast<uint8_t>(text[at])]; };
  // Every group but the last is four alphabet characters; only the last may
  // end in padding.
  const size_t last = text.size() - 4;
  for (size_t i = 0; i < last; i += 4, out += 3) {
    int8_t a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    // Valid values are 0 to 63, so the OR is negative exactly when one of them is -1.
    if ((a | b | c | d) < 0) return std::nullopt;
    uint32_t n = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    out[0] = static_cast<uint8_t>(n >> 16);
    out[1] = static_cast<uint8_t>(n >> 8);
    out[2] = static_cast<uint8_t>(n);
  }
  int8_t a = value(last), b = value(last + 1);
  if (a < 0 || b < 0) return std::nullopt;
  char c3 = text[last + 2];
  char c4 = text[last + 3];
  if (c3 == '=' && c4 == '=') {
    // One data byte uses only the top 2 bits of the second character, so its low 4 bits must be
    // zero.
    if (b & 0x0f) return std::nullopt;  // stray bits
    out[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
    bytes.resize(bytes.size() - 2);
    return bytes;
  }
  int8_t c = value(last + 2);
  if (c < 0) return std::nullopt;
  if (c4 == '=') {
    if (c & 0x03) return std::nullopt;  // stray bits
    out[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
    out[1] = static_cast<uint8_t>(((b & 0x0f) << 4) | (c >> 2));
    bytes.resize(bytes.size() - 1);
    return bytes;
  }
  int8_t d = value(last + 3);
  if (d < 0) return std::nullopt;
  uint32_t n = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
  out[0] = static_cast<uint8_t>(n >> 16);
  out[1] = static_cast<uint8_t>(n >> 8);
  out[2] = static_cast<uint8_t>(n);
  return bytes;
}

std::optional<size_t> base64_decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  // Every character before the last group must be of the alphabet; the
  // last group follows base64_decode's own rules.
  const size_t last = text.size() - 4;
  int8_t any_bad = 0;
  for (size_t i = 0; i < last; ++i) any_bad |= kDecoder[static_cast<uint8_t>(text[i])];
  if (any_bad < 0) return std::nullopt;
  // The last group goes through base64_decode itself, so its padding and stray-bit rules match the
  // decoder's.
  auto tail = base64_decode(text.substr(last));
  if (!tail) return std::nullopt;
  return last / 4 * 3 + tail->size();
}

}  // namespace cadra
