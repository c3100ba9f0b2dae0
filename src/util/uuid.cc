/*
 * Parses four textual UUID forms into 16 bytes, makes random version-4 UUIDs and prints lowercase
 * text; every accepted form is reduced to 32 hexadecimal digits and read by one parser.
 */
#include "util/uuid.h"

#include "util/random.h"

namespace cadra {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly the first 32 characters, so callers must pass at least that many; any character
// that is not a hex digit yields nothing.
std::optional<UuidBytes> parse_simple(std::string_view hex) {
  UuidBytes out{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::optional<UuidBytes> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  // The hyphens are checked before copying, so all 32 remaining characters must then be hex
  // digits.
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    digits += text[i];
  }
  return parse_simple(digits);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// The length picks the form: 38 is 36 plus two braces, and 45 is the nine-character prefix plus
// 36.
std::optional<UuidBytes> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_simple(text);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") return std::nullopt;
      return parse_hyphenated(text.substr(9));
    default:
      return std::nullopt;
  }
}

bool is_hyphenated_uuid(std::string_view text) { return parse_hyphenated(text).has_value(); }

UuidBytes new_uuid_v4() {
  UuidBytes bytes = random_bytes<16>();
  // The high nibble of byte 6 becomes 4, the version.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the variant.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return bytes;
}

std::string uuid_simple(const UuidBytes& uuid) {
  std::string text;
  text.reserve(32);
  for (uint8_t byte : uuid) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// Cuts the 32 digits at 8, 12, 16 and 20 to form the 8-4-4-4-12 groups.
std::string uuid_hyphenated(const UuidBytes& uuid) {
  std::string simple = uuid_simple(uuid);
  return simple.substr(0, 8) + '-' + simple.substr(8, 4) + '-' + simple.substr(12, 4) + '-' + simple.substr(16, 4) +
         '-' + simple.substr(20);
}

}  // namespace cadra
