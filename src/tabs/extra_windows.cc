/*
 * Opens one more undecorated main window, labelled "peek-" plus the registry's next number and
 * coloured and scripted for the current appearance. It then adds the window's caption and tab
 * strip.
 */
#include "tabs/extra_windows.h"

#include <string>

#include "appearance/appearance.h"
#include "appearance/stored_appearance.h"
#include "tabs/tabbed_window.h"

namespace cadra::tabs {

// Cascades windows diagonally in 8 steps of 28 px starting at 120: window 9 sits at 148, window 7
// at 316, and window 8 goes back to 120.
double extra_window_offset(uint64_t number) { return 120.0 + static_cast<double>(number % 8) * 28.0; }

CommandAnswer macos_tabs_new_window(const TabContext& context) {
  const uint64_t number = context.registry.next_window_number();
  const std::string label = "peek-" + std::to_string(number);
  const appearance::Appearance current = appearance::current_appearance(context.store);
  const host::Rgba surface = appearance::appearance_color(current, false);

  host::WindowSpec spec;
  spec.label = label;
  spec.title = "Cadra";
  spec.page = "index.html";
  spec.init_script = appearance::native_theme_script(current);
  spec.width = 1024;
  spec.height = 768;
  spec.min_width = 480;
  spec.min_height = 400;
  spec.position = std::pair{extra_window_offset(number), extra_window_offset(number)};
  spec.decorations = false;
  spec.background = surface;
  // A window that could not be created answers with the same empty result as success.
  if (!context.host.create_window(spec)) return nlohmann::ordered_json();

  if (context.install_caption) context.install_caption(label);
  (void)install_tab_strip(context, label, label);
  return nlohmann::ordered_json();
}

}  // namespace cadra::tabs
