#pragma once
// The title a page asks for its tab, made fit for the strip.
#include <string>
#include <string_view>

namespace cadra::tabs {

// Splits at Unicode white space and control characters, joins the pieces
// with single spaces, keeps the first 200 code points, and gives "Cadra"
// when nothing is left. Bytes that are not UTF-8 become U+FFFD.
std::string normalize_tab_title(std::string_view title);

}  // namespace cadra::tabs
