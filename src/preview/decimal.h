#pragma once
// Unsigned decimal numbers as the page and local clients write them: one or
// more ASCII digits, optionally after a single leading "+". Signs, white
// space, other characters and values past the type's range are refused.
#include <cstdint>
#include <optional>
#include <string_view>

namespace cadra::preview {

std::optional<uint64_t> parse_decimal_u64(std::string_view text);
std::optional<uint32_t> parse_decimal_u32(std::string_view text);

}  // namespace cadra::preview
