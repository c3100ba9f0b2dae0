#pragma once
// Parsing the JSON text of a page call. The text can be 22 KB for one piece
// of a forwarded connection and is parsed on the thread that receives calls,
// so it goes through simdjson, which reads it at several gigabytes a second,
// and is then handed on as the JSON value the rest of the program reads.
//
// Accepts exactly the texts nlohmann::json accepts, with the same value: a
// text simdjson refuses (an integer too large for 64 bits, for one) is parsed
// again by nlohmann::json, whose answer stands. Numbers keep nlohmann's
// kinds (unsigned without a sign, signed with one, floating point), except
// that -0 comes out as an unsigned 0.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cadra::host::bridge {

// The value of the text, or nothing when it is not JSON. Object keys keep
// the order of the text; a repeated key keeps its last value.
std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text);

// The page's text for a call whose JSON text does not parse.
std::string not_json_text(std::string_view command);

}  // namespace cadra::host::bridge
