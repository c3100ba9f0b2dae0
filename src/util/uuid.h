#pragma once
// UUIDs as text. The parser accepts exactly four forms: 32 hexadecimal
// digits; the hyphenated 8-4-4-4-12 form; that form in "{" "}"; and that form
// after "urn:uuid:". Hexadecimal digits may be of either case.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cadra {

using UuidBytes = std::array<uint8_t, 16>;

std::optional<UuidBytes> parse_uuid(std::string_view text);

// Only the 36-character hyphenated form, digits of either case.
bool is_hyphenated_uuid(std::string_view text);

// A random version-4 UUID from the system's random source.
UuidBytes new_uuid_v4();

// 36 lowercase characters, 8-4-4-4-12.
std::string uuid_hyphenated(const UuidBytes& uuid);
// 32 lowercase hexadecimal digits.
std::string uuid_simple(const UuidBytes& uuid);

}  // namespace cadra
