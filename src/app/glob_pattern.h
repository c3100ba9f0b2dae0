#pragma once
#include <string_view>

namespace cadra::app {

// True when `text` matches `pattern` as a whole. In a pattern, `*` stands
// for any run of characters, none included, "/" included; every other
// character stands for itself, case-sensitively.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace cadra::app
