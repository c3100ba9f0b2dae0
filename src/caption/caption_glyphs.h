#pragma once
// The button glyphs as vector shapes. The icon fonts of the original design
// (the Segoe chrome glyphs) are not available on Linux, so each glyph is kept
// here as strokes in units of the font's em square, and placed at the em
// size that font would have had: floor(10 x DPI / 48) pixels (20 at 96 DPI).
#include <cstdint>
#include <vector>

#include "caption/caption_hit_test.h"

namespace cadra::caption {

struct GlyphPoint {
  double x = 0, y = 0;
  bool operator==(const GlyphPoint&) const = default;
};

// A polyline; a closed one returns to its first point.
struct GlyphStroke {
  std::vector<GlyphPoint> points;
  bool closed = false;
};

// Points in em units (0 to 1 from the em square's top-left corner); the
// stroke width too.
struct Glyph {
  std::vector<GlyphStroke> strokes;
  double stroke_width = 0;
};

// The minimise line, the maximise square (two overlapping squares, the
// restore glyph, while the window is maximised) and the close cross.
const Glyph& caption_glyph(CaptionButton button, bool window_maximized);

int32_t glyph_em_pixels(double dpi);

struct PixelRect {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

// The glyph in device pixels, centred in the button. Strokes are snapped so
// that a line of odd width covers whole pixels instead of blurring over two.
struct PlacedGlyph {
  std::vector<GlyphStroke> strokes;
  double stroke_width = 0;
};
PlacedGlyph place_glyph(const Glyph& glyph, PixelRect button, int32_t em_pixels);

}  // namespace cadra::caption
