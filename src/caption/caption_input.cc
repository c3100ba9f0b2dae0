/*
 * Tracks which caption button is hovered and which is pressed. For each event it reports whether
 * the caption took the input, whether it needs a repaint and which button was clicked. A press
 * sets both states; a release or a lost grab clears both.
 */
#include "caption/caption_input.h"

namespace cadra::caption {

namespace {

std::optional<CaptionButton> button_at(std::optional<CaptionHit> hit) {
  if (!hit) return std::nullopt;
  return button_of(*hit);
}

}  // namespace

CaptionReaction CaptionInput::pointer_moved(std::optional<CaptionHit> hit) {
  std::optional<CaptionButton> next = button_at(hit);
  if (pressed_) {
    // While a button is pressed, only that same button can show as hovered, so leaving it unhovers
    // it and returning restores it.
    next = next == pressed_ ? pressed_ : std::nullopt;
    bool changed = next != hovered_;
    hovered_ = next;
    return {.handled = true, .redraw = changed};
  }
  // Plain hovering repaints only when the hovered button changes, and never claims the input.
  if (next == hovered_) return {};
  hovered_ = next;
  return {.redraw = true};
}

CaptionReaction CaptionInput::pointer_left() {
  // Leaving is ignored during a press, because the grab still delivers the moves.
  if (pressed_ || !hovered_) return {};
  hovered_.reset();
  return {.redraw = true};
}

CaptionReaction CaptionInput::button_pressed(std::optional<CaptionHit> hit) {
  std::optional<CaptionButton> button = button_at(hit);
  // A press on the resize band or off the caption is not taken.
  if (!button) return {};
  hovered_ = pressed_ = button;
  return {.handled = true, .redraw = true};
}

CaptionReaction CaptionInput::button_released(std::optional<CaptionHit> hit) {
  if (!pressed_) return {};
  std::optional<CaptionButton> was_pressed = pressed_;
  hovered_.reset();
  pressed_.reset();
  CaptionReaction reaction{.handled = true, .redraw = true};
  // A click fires only when the release is over the button that went down.
  if (button_at(hit) == was_pressed) reaction.action = was_pressed;
  return reaction;
}

CaptionReaction CaptionInput::grab_lost() {
  // Losing the grab cancels the press without an action and without claiming the input.
  if (!pressed_) return {};
  hovered_.reset();
  pressed_.reset();
  return {.redraw = true};
}

}  // namespace cadra::caption
