#pragma once
// Percent-encoding and -decoding of URL parts, with the encode sets of the
// WHATWG URL Standard that the URL parser needs.
#include <string>
#include <string_view>

namespace cadra::file_download {

enum class PercentEncodeSet {
  c0_control,     // controls and bytes above 0x7E
  special_query,  // c0_control, space, '"', '#', '<', '>', '\''
  path,           // c0_control, space, '"', '#', '<', '>', '?', '^', '`', '{', '}'
};

// Encodes every byte of the set as "%XX"; a "%" already present stays.
std::string percent_encode(std::string_view input, PercentEncodeSet set);

// Decodes every "%XX" with two hexadecimal digits; any other "%" stays.
std::string percent_decode(std::string_view input);

}  // namespace cadra::file_download
