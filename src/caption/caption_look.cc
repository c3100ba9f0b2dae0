#include "caption/caption_look.h"

namespace cadra::caption {

Rgb caption_glyph_color(const CaptionColors& colors, bool window_active) {
  return window_active ? colors.text : caption_button_color(colors.background, colors.text, 0.45);
}

ButtonLook caption_button_look(CaptionButton button, std::optional<CaptionButton> hovered,
                               std::optional<CaptionButton> pressed, const CaptionColors& colors, bool window_active) {
  const Rgb glyph = caption_glyph_color(colors, window_active);
  if (hovered != button) return {colors.background, glyph};
  const bool held = pressed == button;
  if (button == CaptionButton::close) return {held ? close_pressed_fill : close_hover_fill, close_hover_glyph};
  // The pressed tint is the lighter one: a held button steps back from the
  // hover highlight.
  return {caption_button_color(colors.background, glyph, held ? 0.06 : 0.10), glyph};
}

}  // namespace cadra::caption
