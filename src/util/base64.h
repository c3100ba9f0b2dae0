#pragma once
// Standard Base64 (RFC 4648, "+" and "/"). Decoding is strict: "=" padding is
// required where the length calls for it, no character outside the alphabet,
// no white space, and no stray bits in the last character.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cadra {

std::string base64_encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
// How many bytes the text decodes to, or nothing when base64_decode refuses
// it; reads the text without decoding it. A text it accepts decodes in
// pieces of any multiple of four characters, each with base64_decode.
std::optional<size_t> base64_decoded_size(std::string_view text);

}  // namespace cadra
