/*
 * Computes strip and tab bounds in physical pixels from a window's inner size and scale factor,
 * and applies them through the host. Helpers keep every width and height at least 1 and every y
 * within int32. The strip is cut short by the three caption buttons on the right and by the resize
 * band above it. Tabs fill the area below the strip.
 */
#include "tabs/tab_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "caption/caption_metrics.h"

namespace cadra::tabs {

namespace {

// Keeps a view from getting zero or negative area. Example: a computed width of -20 becomes 1.
uint32_t at_least_one(int64_t value) { return static_cast<uint32_t>(std::max<int64_t>(value, 1)); }

// Caps a y coordinate at INT32_MAX so the cast cannot wrap to a negative value.
int32_t as_y(uint32_t value) {
  return static_cast<int32_t>(std::min<uint32_t>(value, std::numeric_limits<int32_t>::max()));
}

}  // namespace

uint32_t strip_height(uint32_t inner_height, double scale) {
  // Example: a scale of 1.5 gives round(61.5) = 62. NaN, negative and huge products are clamped
  // first, because casting them to uint32_t would be undefined.
  double product = std::round(41.0 * scale);
  if (std::isnan(product)) product = 0;
  product = std::clamp(product, 0.0, static_cast<double>(std::numeric_limits<uint32_t>::max()));
  return std::min(inner_height, static_cast<uint32_t>(product));
}

std::optional<host::Bounds> strip_bounds(host::Size inner, double scale, uint32_t top_inset) {
  if (inner.width == 0 || inner.height == 0) return std::nullopt;
  const uint32_t strip = strip_height(inner.height, scale);
  // Capping the inset at the strip's height keeps strip - inset from wrapping.
  const uint32_t inset = std::min(top_inset, strip);
  // Computed in 64 bits so the comparison and subtraction below cannot wrap.
  const int64_t buttons = 3 * static_cast<int64_t>(caption::caption_button_width(scale));
  const int64_t width = inner.width < buttons ? 0 : inner.width - buttons;
  return host::Bounds{0, as_y(inset), at_least_one(width), at_least_one(strip - inset)};
}

std::optional<host::Bounds> tab_bounds(host::Size inner, double scale) {
  if (inner.width == 0 || inner.height == 0) return std::nullopt;
  const uint32_t strip = strip_height(inner.height, scale);
  // strip_height never exceeds the inner height, so the subtraction cannot wrap. Example: an 800
  // px tall window at scale 1 gives y 41 and height 759.
  return host::Bounds{0, as_y(strip), at_least_one(inner.width), at_least_one(inner.height - strip)};
}

uint32_t caption_top_inset(host::Host& host, std::string_view window) {
  auto maximized = host.window_is_maximized(window);
  // Both a read failure and a maximized window give 0.
  if (!maximized || *maximized) return 0;
  auto frame = host.window_resize_frame(window);
  return frame ? *frame : 0;
}

void layout_tab_strip(host::Host& host, std::string_view webview, bool is_strip) {
  std::optional<std::string> window = host.window_of_webview(webview);
  if (!window) return;
  auto inner = host.window_inner_size(*window);
  auto scale = host.window_scale_factor(*window);
  if (!inner || !scale) return;
  std::optional<host::Bounds> bounds =
      is_strip ? strip_bounds(*inner, *scale, caption_top_inset(host, *window)) : tab_bounds(*inner, *scale);
  if (bounds) (void)host.set_webview_bounds(webview, *bounds);
}

}  // namespace cadra::tabs
