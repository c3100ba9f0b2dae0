#pragma once
// The geometry of the caption row: three buttons at the right end of the
// window's top row and the resize band along the top edge. Everything is in
// physical pixels, so the same numbers drive the hit test, the painting and
// the tab strip's layout.
#include <cstdint>

namespace cadra::caption {

struct CaptionMetrics {
  int64_t client_width = 0;    // W
  int32_t caption_height = 0;  // C
  int32_t button_width = 0;    // B
  // The left edge of the minimise button, W - 3 x B; negative when the window
  // is narrower than its three buttons.
  int64_t buttons_left() const { return client_width - 3 * static_cast<int64_t>(button_width); }
};

// round(46 x scale) and round(41 x scale), half away from zero, saturated to
// the signed 32-bit range; a scale that gives no number yields 0.
int32_t caption_button_width(double scale);
int32_t caption_height(double scale);

CaptionMetrics caption_metrics(uint32_t client_width, double scale);

}  // namespace cadra::caption
