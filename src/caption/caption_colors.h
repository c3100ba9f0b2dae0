#pragma once
// The caption's colours: one process-wide record that the saved appearance
// writes and every caption paint reads, and the blends that give the
// inactive, hovered and pressed looks.
//
// Threads: caption_colors() and set_caption_colors() may be called from any
// thread; the record's lock is held only while the two colours are copied,
// and never together with the stored appearance's lock.
#include <cstdint>

namespace cadra::caption {

struct Rgb {
  uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};

struct CaptionColors {
  Rgb background{0x01, 0x04, 0x09};  // the buttons and the top resize band: the strip colour
  Rgb text{0xe6, 0xed, 0xf3};        // the glyphs
  bool operator==(const CaptionColors&) const = default;
};

CaptionColors caption_colors();
void set_caption_colors(const CaptionColors& colors);

// from + (to - from) x weight for each channel, rounded half away from zero
// and kept within 0 to 255.
Rgb caption_button_color(Rgb from, Rgb to, double weight);

}  // namespace cadra::caption
