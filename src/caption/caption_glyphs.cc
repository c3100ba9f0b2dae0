/*
 * Defines the caption glyphs as polylines on a 20-unit em grid and turns them into device-pixel
 * strokes. caption_glyph picks the shape, glyph_em_pixels gives the em size for a DPI, and
 * place_glyph scales, centres and pixel-snaps the chosen shape.
 */
#include "caption/caption_glyphs.h"

#include <algorithm>
#include <cmath>

namespace cadra::caption {

namespace {

// The chrome glyphs are designed on a grid of 20 units per em: a 10-unit
// figure centred in the em, drawn with 1-unit lines.
constexpr double unit = 1.0 / 20.0;

// Grid units to em units: at(5, 10) is (0.25, 0.5).
GlyphPoint at(double x, double y) { return {x * unit, y * unit}; }

const Glyph minimize_glyph{{{{at(5, 10), at(15, 10)}, false}}, unit};
const Glyph maximize_glyph{{{{at(5, 5), at(15, 5), at(15, 15), at(5, 15)}, true}}, unit};
const Glyph restore_glyph{{{{at(5, 7), at(13, 7), at(13, 15), at(5, 15)}, true},
                           {{at(7, 7), at(7, 5), at(15, 5), at(15, 13), at(13, 13)}, false}},
                          unit};
const Glyph close_glyph{{{{at(5, 5), at(15, 15)}, false}, {{at(15, 5), at(5, 15)}, false}}, unit};

}  // namespace

const Glyph& caption_glyph(CaptionButton button, bool window_maximized) {
  switch (button) {
    case CaptionButton::minimize:
      return minimize_glyph;
    case CaptionButton::maximize:
      return window_maximized ? restore_glyph : maximize_glyph;
    case CaptionButton::close:
      return close_glyph;
  }
  // Reached only for a value outside the three enumerators.
  return close_glyph;
}

int32_t glyph_em_pixels(double dpi) {
  // At 96 DPI this is floor(960 / 48) = 20; at 144 DPI it is 30.
  double pixels = std::floor(10.0 * dpi / 48.0);
  // Zero, negative and NaN results all give 0; large ones are capped at one million.
  if (!(pixels > 0)) return 0;
  return static_cast<int32_t>(std::min(pixels, 1.0e6));
}

PlacedGlyph place_glyph(const Glyph& glyph, PixelRect button, int32_t em_pixels) {
  const double em = em_pixels;
  // Integer halving, e.g. a 46 x 32 button at (0, 0) with em 20 puts the em square at left 13, top
  // 6.
  const double left = static_cast<double>(button.x + (button.width - em_pixels) / 2);
  const double top = static_cast<double>(button.y + (button.height - em_pixels) / 2);
  const double width = std::max(1.0, std::round(glyph.stroke_width * em));
  // Only an odd width needs the half-pixel shift. At em 20 the width is round(0.05 x 20) = 1, so
  // grid point (5, 10) lands on (18.5, 16.5). At em 30 the width is round(1.5) = 2 and no shift
  // applies.
  const double snap = std::fmod(width, 2.0) == 1.0 ? 0.5 : 0.0;
  PlacedGlyph placed{{}, width};
  for (const GlyphStroke& stroke : glyph.strokes) {
    GlyphStroke out{{}, stroke.closed};
    for (const GlyphPoint& point : stroke.points)
      out.points.push_back({left + std::round(point.x * em) + snap, top + std::round(point.y * em) + snap});
    placed.strokes.push_back(std::move(out));
  }
  return placed;
}

}  // namespace cadra::caption
