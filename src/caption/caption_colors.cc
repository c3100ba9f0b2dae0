/*
 * Holds the caption colours in one mutex-guarded global that starts at the CaptionColors defaults,
 * and blends colours per channel for the button states.
 */
#include "caption/caption_colors.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace cadra::caption {

namespace {

std::mutex colors_mutex;  // guards colors
CaptionColors colors;

uint8_t blend_channel(uint8_t from, uint8_t to, double weight) {
  // E.g. from 0x01 to 0xe6 at weight 0.45: 1 + 229 x 0.45 = 104.05, rounded to 104.
  double value = std::round(from + (static_cast<double>(to) - from) * weight);
  // A NaN weight leaves the channel at its start value rather than converting NaN.
  if (std::isnan(value)) return from;
  return static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
}

}  // namespace

CaptionColors caption_colors() {
  std::lock_guard lock(colors_mutex);
  return colors;
}

void set_caption_colors(const CaptionColors& next) {
  std::lock_guard lock(colors_mutex);
  colors = next;
}

Rgb caption_button_color(Rgb from, Rgb to, double weight) {
  return Rgb{blend_channel(from.red, to.red, weight), blend_channel(from.green, to.green, weight),
             blend_channel(from.blue, to.blue, weight)};
}

}  // namespace cadra::caption
