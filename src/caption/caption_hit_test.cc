/*
 * Maps a client-area point to a resize edge or a caption button. The top resize band is tested
 * first and wins over the buttons. Below it, a button is found by dividing the offset from
 * buttons_left() by the button width.
 */
#include "caption/caption_hit_test.h"

#include <algorithm>

namespace cadra::caption {

// Resize hits map to no button.
std::optional<CaptionButton> button_of(CaptionHit hit) {
  switch (hit) {
    case CaptionHit::minimize:
      return CaptionButton::minimize;
    case CaptionHit::maximize:
      return CaptionButton::maximize;
    case CaptionHit::close:
      return CaptionButton::close;
    default:
      return std::nullopt;
  }
}

std::optional<CaptionHit> caption_hit_test(const CaptionMetrics& metrics, uint32_t top_inset, int64_t x, int64_t y) {
  const int64_t width = metrics.client_width;
  const int64_t button = metrics.button_width;
  if (y >= 0 && y < static_cast<int64_t>(top_inset)) {
    // The corners are half a button wide, so that a diagonal resize is easy
    // to hit over the close button.
    const int64_t corner = button / 2;
    // E.g. client width 1000 and buttons 46 wide give corners of 23: x below 23 is top-left, and x
    // from 977 on is top-right.
    if (x < corner) return CaptionHit::resize_top_left;
    if (x >= width - corner) return CaptionHit::resize_top_right;
    return CaptionHit::resize_top;
  }
  const int64_t left = metrics.buttons_left();
  // A non-positive button width yields none, which also keeps the division below from dividing by
  // zero.
  if (button <= 0 || y < 0 || y >= metrics.caption_height || x < left || x >= width) return std::nullopt;
  // Any offset past the third button's start counts as close, e.g. with left 862 and width 46, x
  // 900 gives 38 / 46 = 0, minimize, and x 960 gives 98 / 46 = 2, close.
  switch (std::clamp<int64_t>((x - left) / button, 0, 2)) {
    case 0:
      return CaptionHit::minimize;
    case 1:
      return CaptionHit::maximize;
    default:
      return CaptionHit::close;
  }
}

}  // namespace cadra::caption
