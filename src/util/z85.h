#pragma once
// Z85, the base-85 text encoding published by the ZeroMQ project (RFC 32):
// each group of 4 bytes, read big-endian, becomes 5 characters, most
// significant digit first.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cadra {

// The input length must be a multiple of 4; anything else is a caller bug.
std::string z85_encode(std::span<const uint8_t> bytes);

// Nothing when the length is not a multiple of 5, a character is outside the
// alphabet, or a group overflows 32 bits.
std::optional<std::vector<uint8_t>> z85_decode(std::string_view text);

bool is_z85_char(char c);

}  // namespace cadra
