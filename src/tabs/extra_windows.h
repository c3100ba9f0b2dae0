#pragma once
// Further top-level windows ("peek-<n>"), each an independent tabbed window
// with its own strip and caption buttons.
#include <cstdint>

#include "tabs/tab_commands.h"

namespace cadra::tabs {

// The logical top-left corner of window n: 120 + (n mod 8) x 28 on both
// axes, so windows cascade and start over every eight.
double extra_window_offset(uint64_t number);

// Opens "peek-<n>" showing "index.html" in the stored appearance, gives it
// its caption and its strip. Answers null even when the window could not be
// made (the number is then used up) or got no strip.
CommandAnswer macos_tabs_new_window(const TabContext& context);

}  // namespace cadra::tabs
