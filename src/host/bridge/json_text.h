#pragma once
// Parsing the JSON text of a page call into the JSON value the rest of the
// program reads, in time and memory proportional to the text for every
// shape: a page decides the shape, and it must not be able to hold a thread
// or the heap for longer than its text is long.
//
// A text of up to kDomParsedBytes goes through simdjson, which reads it at
// several gigabytes a second (a forwarded connection sends a 22 KB text per
// piece); a larger one, and one simdjson refuses (an integer too large for
// 64 bits), goes through nlohmann::json's event parser, which holds nothing
// but the value it builds. Both build the value directly, appending each key
// and spotting a repeated one through an index whose hash the page cannot
// predict (object_filler.h).
//
// Accepts exactly the texts nlohmann::json accepts (up to kMaxJsonValues
// values and kMaxJsonDepth levels of nesting), with the same value: numbers
// keep nlohmann's kinds (unsigned without a sign, signed with one, floating
// point), except that -0 comes out as an unsigned 0.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cadra::host::bridge {

// Texts up to this size are read by simdjson, whose buffers take about 14
// bytes per byte of text; a thread keeps them only for texts of up to 64 KiB.
inline constexpr size_t kDomParsedBytes = 1u << 20;

// The most values (every string, number, literal, array and object counts
// one) a call may carry. With it, the value a call's text becomes holds at
// most the text's own bytes plus about 100 bytes per value, whatever its
// shape.
inline constexpr size_t kMaxJsonValues = 1u << 20;

// The deepest nesting a call may carry. Copying and writing out a value
// recurse once per level, and a value nested a hundred thousand levels deep
// (a text of 200 KB) would overflow the stack of whatever thread copies or
// answers it.
inline constexpr size_t kMaxJsonDepth = 1024;

enum class JsonRefusal { not_json, too_many_values, too_deep };

// The value of a text, or why there is none.
struct ParsedJson {
  std::optional<nlohmann::ordered_json> value;
  JsonRefusal refusal = JsonRefusal::not_json;
  explicit operator bool() const { return value.has_value(); }
};

// Object keys keep the order of the text; a repeated key keeps its first
// position and its last value, as nlohmann::ordered_json has it. Throws
// std::bad_alloc when memory for the value cannot be had.
ParsedJson parse_json_text(std::string_view text, size_t max_values = kMaxJsonValues);

// The page's text for a call whose JSON text does not parse.
std::string not_json_text(std::string_view command);
// The page's text for a call whose JSON text carries over kMaxJsonValues.
std::string too_many_values_text(std::string_view command);
// The page's text for a call whose JSON text is nested over kMaxJsonDepth.
std::string too_deep_text(std::string_view command);
// The page's text for a refused call.
std::string refusal_text(std::string_view command, JsonRefusal refusal);

}  // namespace cadra::host::bridge
