/*
 * Converts bytes to and from Z85 through one 85-character alphabet and a reverse table built at
 * compile time; encoding treats a length that is not a multiple of 4 as fatal, while decoding
 * answers bad text with nothing.
 */
#include "util/z85.h"

#include <array>

#include "util/fatal.h"

namespace cadra {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
static_assert(kAlphabet.size() == 85);

// Every byte outside the alphabet maps to -1, which is_z85_char and z85_decode both test for.
constexpr std::array<int8_t, 256> make_decoder() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kDecoder = make_decoder();

}  // namespace

bool is_z85_char(char c) { return kDecoder[static_cast<uint8_t>(c)] >= 0; }

std::string z85_encode(std::span<const uint8_t> bytes) {
  if (bytes.size() % 4 != 0) fatal("z85_encode: input length is not a multiple of 4");
  std::string text;
  // Each 4 bytes become 5 characters, so 8 bytes reserve 10.
  text.reserve(bytes.size() / 4 * 5);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t value = (uint32_t{bytes[i]} << 24) | (uint32_t{bytes[i + 1]} << 16) | (uint32_t{bytes[i + 2]} << 8) |
                     uint32_t{bytes[i + 3]};
    char group[5];
    // Digits are written from the last position back, so the most significant digit comes first.
    for (int digit = 4; digit >= 0; --digit) {
      group[digit] = kAlphabet[value % 85];
      value /= 85;
    }
    text.append(group, 5);
  }
  return text;
}

std::optional<std::vector<uint8_t>> z85_decode(std::string_view text) {
  if (text.size() % 5 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 5 * 4);
  for (size_t i = 0; i < text.size(); i += 5) {
    // Five digits can reach 85^5 - 1 = 4437053124, above 2^32 - 1 = 4294967295, so the sum needs
    // 64 bits before the range check below.
    uint64_t value = 0;
    for (size_t j = 0; j < 5; ++j) {
      int8_t digit = kDecoder[static_cast<uint8_t>(text[i + j])];
      if (digit < 0) return std::nullopt;
      value = value * 85 + static_cast<uint64_t>(digit);
    }
    if (value > 0xffffffffu) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(value >> 24));
    bytes.push_back(static_cast<uint8_t>(value >> 16));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

}  // namespace cadra
