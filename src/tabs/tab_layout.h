#pragma once
// Where the strip and the tabs sit in a window, in physical pixels: the strip
// across the top S = round(41 x scale) pixels, short of the three caption
// buttons at its right end and, while the window is not maximised, of the
// resize band along the top edge; every tab below it.
#include <cstdint>
#include <optional>
#include <string_view>

#include "host/host.h"

namespace cadra::tabs {

// S, never more than the window's height.
uint32_t strip_height(uint32_t inner_height, double scale);

// None while the window has no area (minimised): the views keep their bounds.
std::optional<host::Bounds> strip_bounds(host::Size inner, double scale, uint32_t top_inset);
std::optional<host::Bounds> tab_bounds(host::Size inner, double scale);

// The height of the resize band above the strip: 0 while the window is
// maximised or its state cannot be read, otherwise its sizing frame.
uint32_t caption_top_inset(host::Host& host, std::string_view window);

// Sets the web view's bounds for its role in its window; does nothing when
// the window or its size or scale cannot be read, and ignores a failure to
// set them.
void layout_tab_strip(host::Host& host, std::string_view webview, bool is_strip);

}  // namespace cadra::tabs
