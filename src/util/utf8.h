#pragma once
// UTF-8 by the rules of RFC 3629: reading one sequence strictly, and writing
// one code point.
#include <cstddef>
#include <string>
#include <string_view>

namespace cadra {

// The UTF-8 sequence at `i` (which must be inside `s`): whether it is valid,
// and how many bytes it takes. An invalid one takes the longest prefix that
// could still have begun a valid sequence (the maximal subpart), which one
// U+FFFD replaces where a reader substitutes.
struct Utf8Scan {
  bool valid;
  size_t length;
};
Utf8Scan scan_utf8(std::string_view s, size_t i);

// Appends the UTF-8 of a code point up to U+10FFFF.
void append_utf8(std::string& out, char32_t c);

}  // namespace cadra
