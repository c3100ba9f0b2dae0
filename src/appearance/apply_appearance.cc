/*
 * Pushes an appearance to the native side: a theme from the preference, backgrounds for every
 * window and web view, and the caption colours, then repaints. emit_theme separately tells the
 * pages. apply_appearance reads the host's window list once and uses it for both the theme loop
 * and the final redraw.
 */
#include "appearance/apply_appearance.h"

#include <string>

namespace cadra::appearance {

namespace {

caption::Rgb to_caption(host::Rgba color) { return caption::Rgb{color.red, color.green, color.blue}; }

}  // namespace

caption::CaptionColors caption_colors_for(const Appearance& appearance) {
  caption::CaptionColors colors;
  colors.background = to_caption(appearance_color(appearance, true));
  // Light mode gets dark glyphs; any other mode, dark included, gets the light ones.
  colors.text = appearance.mode == "light" ? caption::Rgb{0x1f, 0x23, 0x28} : caption::Rgb{0xe6, 0xed, 0xf3};
  return colors;
}

void apply_appearance(host::Host& host, const Appearance& appearance) {
  const std::optional<host::Theme> theme = theme_for_preference(appearance.preference);
  const host::Rgba surface = appearance_color(appearance, false);
  const host::Rgba strip = appearance_color(appearance, true);

  host.set_app_theme(theme);
  const std::vector<std::string> windows = host.window_labels();
  for (const std::string& window : windows) {
    host.set_window_theme(window, theme);
    host.set_window_background(window, surface);
  }
  for (const std::string& webview : host.webview_labels())
    host.set_webview_background(webview, webview.starts_with("tab-strip-") ? strip : surface);

  // Caption colours are written before the redraw loop so each repaint reads the new ones.
  caption::set_caption_colors(caption_colors_for(appearance));
  for (const std::string& window : windows) host.redraw_window(window);
}

Result<void> emit_theme(host::Host& host, std::string_view preference) {
  return host.emit_all("cadra-theme", nlohmann::ordered_json(std::string(preference)));
}

}  // namespace cadra::appearance
