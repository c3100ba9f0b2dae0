/*
 * Tests the colours of the caption buttons: caption_glyph_color for idle glyphs,
 * caption_button_look for one button's fill and glyph given the hovered and pressed buttons, the
 * colours and whether the window is active, caption_button_color for mixing two colours by a
 * factor, and the shared record that set_caption_colors writes and caption_colors reads.
 */
#include "caption/caption_look.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "caption/caption_colors.h"

namespace cadra::caption {
namespace {

constexpr Rgb rgb(uint32_t value) {
  return Rgb{static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// Strip background and text colours of a dark and a light appearance.
constexpr CaptionColors dark{rgb(0x010409), rgb(0xe6edf3)};
constexpr CaptionColors light{rgb(0xd8dee4), rgb(0x1f2328)};

constexpr auto minimize = CaptionButton::minimize;
constexpr auto close = CaptionButton::close;

TEST(CaptionLook, InactiveGlyphsLieFortyFivePercentTowardsTheText) {
  // Each channel moves 45 percent from background to text and rounds: 0x01 + 0.45 × (0xe6 − 0x01)
  // = 104.05 gives 0x68; an active window uses the text colour itself.
  EXPECT_EQ(caption_glyph_color(dark, false), rgb(0x686d72));
  EXPECT_EQ(caption_glyph_color(light, false), rgb(0x858a8f));
  EXPECT_EQ(caption_glyph_color(dark, true), rgb(0xe6edf3));
}

TEST(CaptionLook, HoveredAndPressedMinimiseAndMaximiseAreTintedTowardsTheGlyph) {
  // The expected fills lie about a tenth of the way from background to text when hovered and about
  // 6 percent when pressed; in the light case the text is darker, so the fill darkens.
  struct Case {
    CaptionColors colors;
    bool pressed;
    Rgb fill;
  } cases[] = {{dark, false, rgb(0x181b20)},
               {dark, true, rgb(0x0f1217)},
               {light, false, rgb(0xc6cbd1)},
               {light, true, rgb(0xcdd3d9)}};
  for (const Case& c : cases) {
    ButtonLook look =
        caption_button_look(minimize, minimize, c.pressed ? std::optional(minimize) : std::nullopt, c.colors, true);
    EXPECT_EQ(look.fill, c.fill);
    // Hovered and pressed buttons draw their glyph in the full text colour.
    EXPECT_EQ(look.glyph, c.colors.text);
    EXPECT_EQ(caption_button_look(CaptionButton::maximize, CaptionButton::maximize,
                                  c.pressed ? std::optional(CaptionButton::maximize) : std::nullopt, c.colors, true)
                  .fill,
              c.fill);
  }
}

TEST(CaptionLook, CloseTurnsRedWithAWhiteGlyph) {
  // Close is red when hovered, even in an inactive window, and a darker red when pressed, with a
  // white glyph in both.
  EXPECT_EQ(caption_button_look(close, close, std::nullopt, dark, false), (ButtonLook{rgb(0xc42b1c), rgb(0xffffff)}));
  EXPECT_EQ(caption_button_look(close, close, close, light, true), (ButtonLook{rgb(0xb3271a), rgb(0xffffff)}));
}

TEST(CaptionLook, APressedButtonThatLostThePointerLooksIdle) {
  // Hover, not press, decides the look: a pressed close without the pointer shows background and
  // text, and minimise while close is hovered keeps the inactive glyph colour.
  EXPECT_EQ(caption_button_look(close, std::nullopt, close, dark, true), (ButtonLook{dark.background, dark.text}));
  EXPECT_EQ(caption_button_look(minimize, close, std::nullopt, dark, false),
            (ButtonLook{dark.background, rgb(0x686d72)}));
}

TEST(CaptionButtonColor, RoundsHalfAwayFromZeroAndStaysInRange) {
  // 0 + 0.5 × 3 = 1.5 rounds to 2; a factor of 2 would leave 0–255, and the results clamp to 255
  // and 0.
  EXPECT_EQ(caption_button_color(rgb(0x000000), rgb(0x030303), 0.5), rgb(0x020202));
  EXPECT_EQ(caption_button_color(rgb(0x000000), rgb(0xffffff), 2.0), rgb(0xffffff));
  EXPECT_EQ(caption_button_color(rgb(0xffffff), rgb(0x000000), 2.0), rgb(0x000000));
}

// Appearance changes write the record while paints read it: a paint must
// see one whole record, never the background of one and the text of another.
TEST(CaptionColorsRecord, ReadersNeverSeeAHalfWrittenRecord) {
  // Starting from a known record makes even the first read a valid one.
  set_caption_colors(dark);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) set_caption_colors(i % 2 ? light : dark);
    done = true;
  });
  while (!done) {
    CaptionColors seen = caption_colors();
    // Any mix of the two records' fields would match neither.
    ASSERT_TRUE(seen == dark || seen == light);
  }
  writer.join();
}

}  // namespace
}  // namespace cadra::caption
