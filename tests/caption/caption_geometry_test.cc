/*
 * Tests the pure caption geometry: caption_metrics scales the 46-pixel button width and 41-pixel
 * caption height to the window's scale, caption_hit_test maps a window point to a button or a
 * resize edge from the metrics and the width of the sizing frame, and the glyph functions size and
 * place the button icons. The expected numbers are worked by hand, so a change to rounding or
 * clamping shows up as a failing case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "caption/caption_glyphs.h"
#include "caption/caption_hit_test.h"
#include "caption/caption_metrics.h"

namespace cadra::caption {
namespace {

TEST(CaptionMetrics, ButtonWidthAndCaptionHeightFollowTheScale) {
  struct Case {
    double scale;
    int32_t button, height;
  } cases[] = {{1.0, 46, 41}, {1.25, 58, 51}, {1.5, 69, 62}, {2.0, 92, 82}, {0.0, 0, 0}};
  for (const Case& c : cases) {
    CaptionMetrics metrics = caption_metrics(1024, c.scale);
    EXPECT_EQ(metrics.button_width, c.button) << c.scale;
    EXPECT_EQ(metrics.caption_height, c.height) << c.scale;
  }
}

TEST(CaptionMetrics, ScalesThatGiveNoNumberOrOverflowSaturate) {
  // NaN gives 0, and values past the int32_t range saturate to its ends instead of overflowing.
  EXPECT_EQ(caption_button_width(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(caption_button_width(1e300), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(caption_height(-1e300), std::numeric_limits<int32_t>::min());
}

// A 1024-pixel window at 96 DPI with an 8-pixel sizing frame.
class CaptionHitTest : public ::testing::Test {
 protected:
  CaptionMetrics metrics = caption_metrics(1024, 1.0);
  std::optional<CaptionHit> hit(int64_t x, int64_t y, uint32_t inset = 8) {
    return caption_hit_test(metrics, inset, x, y);
  }
};

TEST_F(CaptionHitTest, ButtonsSpanTheirThirdsOfTheRightEnd) {
  // 1024 − 3 × 46 = 886; each button then covers 46 pixels: minimise 886–931, maximise 932–977,
  // close 978–1023.
  EXPECT_EQ(metrics.buttons_left(), 886);
  EXPECT_EQ(hit(886, 20), CaptionHit::minimize);
  EXPECT_EQ(hit(931, 20), CaptionHit::minimize);
  EXPECT_EQ(hit(932, 20), CaptionHit::maximize);
  EXPECT_EQ(hit(977, 20), CaptionHit::maximize);
  EXPECT_EQ(hit(978, 20), CaptionHit::close);
  EXPECT_EQ(hit(1023, 40), CaptionHit::close);
}

TEST_F(CaptionHitTest, PointsOffTheButtonsAreNotTheCaptions) {
  // In turn: just left of the buttons, past the right edge, the first row below the 41-pixel
  // caption, above the window, and the middle of the caption.
  EXPECT_EQ(hit(885, 20), std::nullopt);
  EXPECT_EQ(hit(1024, 20), std::nullopt);
  EXPECT_EQ(hit(1000, 41), std::nullopt);
  EXPECT_EQ(hit(1000, -1), std::nullopt);
  EXPECT_EQ(hit(400, 20), std::nullopt);
}

TEST_F(CaptionHitTest, TheResizeBandCoversTheButtonsAndHasHalfButtonCorners) {
  // The top 8 pixels are the resize band even over the buttons; its corners reach 23 pixels, half
  // a 46-pixel button, from each end: x 1001 = 1024 − 23 starts the right corner, and x 22 is the
  // last pixel of the left one.
  EXPECT_EQ(hit(1001, 2), CaptionHit::resize_top_right);
  EXPECT_EQ(hit(1000, 2), CaptionHit::resize_top);
  EXPECT_EQ(hit(990, 7), CaptionHit::resize_top);
  EXPECT_EQ(hit(990, 8), CaptionHit::close);
  EXPECT_EQ(hit(22, 0), CaptionHit::resize_top_left);
  EXPECT_EQ(hit(23, 0), CaptionHit::resize_top);
}

TEST_F(CaptionHitTest, AMaximisedWindowHasNoResizeBand) {
  // An inset of 0 gives row 0 to the close button and leaves the rest of the top to nothing.
  EXPECT_EQ(hit(1000, 0, 0), CaptionHit::close);
  EXPECT_EQ(hit(10, 0, 0), std::nullopt);
}

TEST(CaptionHitTestNarrow, AWindowNarrowerThanItsButtonsClampsToTheButtonsItHas) {
  // 100 − 138 = −38, so minimise spans −38 to 7 and still covers x 0; x 99 is the last pixel of
  // close.
  CaptionMetrics metrics = caption_metrics(100, 1.0);  // the buttons would start at -38
  EXPECT_EQ(caption_hit_test(metrics, 0, 0, 10), CaptionHit::minimize);
  EXPECT_EQ(caption_hit_test(metrics, 0, 99, 10), CaptionHit::close);
}

TEST(CaptionHitTestZeroScale, ZeroWidthButtonsAreNeverHit) {
  CaptionMetrics metrics = caption_metrics(1024, 0.0);
  // At scale 0 every button is 0 wide, so even the last pixel hits nothing.
  EXPECT_EQ(caption_hit_test(metrics, 0, 1023, 0), std::nullopt);
}

TEST(CaptionGlyphs, EmSizeIsTheIconFontsAtTheDpi) {
  // The em is 20 pixels at 96 DPI and grows in proportion: 120 DPI gives 25 and 192 gives 40.
  EXPECT_EQ(glyph_em_pixels(96), 20);
  EXPECT_EQ(glyph_em_pixels(120), 25);
  EXPECT_EQ(glyph_em_pixels(144), 30);
  EXPECT_EQ(glyph_em_pixels(192), 40);
}

TEST(CaptionGlyphs, MaximiseBecomesRestoreWhileMaximised) {
  // Maximise has one stroke and restore two; close is the same glyph object either way, as the
  // address comparison shows.
  EXPECT_EQ(caption_glyph(CaptionButton::maximize, false).strokes.size(), 1u);
  EXPECT_EQ(caption_glyph(CaptionButton::maximize, true).strokes.size(), 2u);
  EXPECT_EQ(&caption_glyph(CaptionButton::close, true), &caption_glyph(CaptionButton::close, false));
}

TEST(CaptionGlyphs, GlyphsAreCentredAndLandOnWholePixels) {
  // At 96 DPI a 20-pixel em sits at (13, 10) in a 46 x 41 button; the
  // 1-pixel minimise line covers pixel row 20, columns 18 to 28.
  PlacedGlyph line = place_glyph(caption_glyph(CaptionButton::minimize, false), {0, 0, 46, 41}, 20);
  ASSERT_EQ(line.strokes.size(), 1u);
  EXPECT_EQ(line.stroke_width, 1.0);
  // The points lie on pixel centres (.5), so a 1-pixel stroke fills whole pixels.
  EXPECT_EQ(line.strokes[0].points, (std::vector<GlyphPoint>{{18.5, 20.5}, {28.5, 20.5}}));

  // At 192 DPI the stroke is 2 pixels wide and sits on pixel edges.
  PlacedGlyph large = place_glyph(caption_glyph(CaptionButton::close, false), {184, 0, 92, 82}, 40);
  EXPECT_EQ(large.stroke_width, 2.0);
  // The em origin is (26, 21) inside the button, (92 − 40) / 2 and (82 − 40) / 2; with an even
  // stroke width the points are whole numbers.
  EXPECT_EQ(large.strokes[0].points.front(), (GlyphPoint{184 + 26 + 10, 21 + 10}));
}

}  // namespace
}  // namespace cadra::caption
