/*
 * Converts a display scale into the caption row's pixel sizes: a 46-unit button width and a
 * 41-unit row height, each multiplied by the scale. saturating_round keeps every result inside
 * int32_t.
 */
#include "caption/caption_metrics.h"

#include <cmath>
#include <limits>

namespace cadra::caption {

namespace {

int32_t saturating_round(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(rounded);
}

}  // namespace

int32_t caption_button_width(double scale) { return saturating_round(46.0 * scale); }

int32_t caption_height(double scale) { return saturating_round(41.0 * scale); }

CaptionMetrics caption_metrics(uint32_t client_width, double scale) {
  return CaptionMetrics{client_width, caption_height(scale), caption_button_width(scale)};
}

}  // namespace cadra::caption
