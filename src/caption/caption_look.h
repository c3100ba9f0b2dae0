#pragma once
// How each caption button is painted for the pointer's state and the
// window's activity: the fill behind the glyph and the glyph's colour.
#include <optional>

#include "caption/caption_colors.h"
#include "caption/caption_hit_test.h"

namespace cadra::caption {

// The close button's own red, and the deeper red while it is held down.
inline constexpr Rgb close_hover_fill{0xc4, 0x2b, 0x1c};
inline constexpr Rgb close_pressed_fill{0xb3, 0x27, 0x1a};
inline constexpr Rgb close_hover_glyph{0xff, 0xff, 0xff};

// The glyphs of an inactive window lie 45 % of the way from the background
// to the text colour.
Rgb caption_glyph_color(const CaptionColors& colors, bool window_active);

struct ButtonLook {
  Rgb fill;
  Rgb glyph;
  bool operator==(const ButtonLook&) const = default;
};

// The pressed look needs the button to be both pressed and hovered; a
// pressed button whose pointer moved off it looks idle.
ButtonLook caption_button_look(CaptionButton button, std::optional<CaptionButton> hovered,
                               std::optional<CaptionButton> pressed, const CaptionColors& colors, bool window_active);

}  // namespace cadra::caption
