#pragma once
// Hover, press and release of the caption buttons, one instance per window.
//
// A click acts only when the button goes down and comes up on the same
// button. While a button is pressed the owner keeps the pointer grabbed, so
// moves and the release reach the caption even off the buttons: moving off
// the pressed button shows it unhovered, moving back shows it pressed again.
// Not thread-safe: the owner calls it from the window's (main) thread only.
#include <optional>

#include "caption/caption_hit_test.h"

namespace cadra::caption {

struct CaptionReaction {
  bool handled = false;                 // the input was the caption's; nothing else may act on it
  bool redraw = false;                  // the caption row must be repainted
  std::optional<CaptionButton> action;  // the button that was clicked
};

class CaptionInput {
 public:
  std::optional<CaptionButton> hovered() const { return hovered_; }
  std::optional<CaptionButton> pressed() const { return pressed_; }

  // `hit` is where the pointer now is, none when it is off the caption.
  CaptionReaction pointer_moved(std::optional<CaptionHit> hit);
  CaptionReaction pointer_left();
  // The primary button went down (a double click counts as a press).
  CaptionReaction button_pressed(std::optional<CaptionHit> hit);
  CaptionReaction button_released(std::optional<CaptionHit> hit);
  // Another window or widget took the pointer grab.
  CaptionReaction grab_lost();

 private:
  std::optional<CaptionButton> hovered_;
  std::optional<CaptionButton> pressed_;
};

}  // namespace cadra::caption
