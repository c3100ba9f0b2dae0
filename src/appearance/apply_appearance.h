#pragma once
// Bringing an appearance to every window, web view and caption, and
// announcing a new preference to every page.
#include <string_view>

#include "appearance/appearance.h"
#include "caption/caption_colors.h"
#include "host/host.h"
#include "util/result.h"

namespace cadra::appearance {

// The caption's colours for an appearance: the strip colour behind the
// buttons, dark glyphs in light mode and light ones otherwise.
caption::CaptionColors caption_colors_for(const Appearance& appearance);

// Sets the application's and every window's theme from the preference, the
// surface colour behind every window and web view, the strip colour behind
// every tab strip ("tab-strip-" labels), writes the caption colours and
// repaints every window's caption. A setter that fails is skipped.
void apply_appearance(host::Host& host, const Appearance& appearance);

// Emits "cadra-theme" with the preference as a JSON string to every page.
Result<void> emit_theme(host::Host& host, std::string_view preference);

}  // namespace cadra::appearance
