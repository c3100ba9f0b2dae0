#include "appearance/setup_app.h"

#include <memory>

#include "appearance/appearance_file.h"
#include "appearance/apply_appearance.h"
#include "appearance/stored_appearance.h"

namespace cadra::appearance {

namespace {

Appearance load_appearance(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return DEFAULT_APPEARANCE;
  std::optional<Appearance> loaded = read_appearance_file(*folder);
  if (!loaded) return DEFAULT_APPEARANCE;
  // Files written before the preference existed follow their mode.
  if (loaded->preference.empty()) loaded->preference = loaded->mode;
  if (!validate_appearance(*loaded)) return DEFAULT_APPEARANCE;
  return std::move(*loaded);
}

void resolve_system_preference(host::Host& host, Appearance& appearance) {
  if (appearance.preference != "system") return;
  std::vector<std::string> windows = host.window_labels();
  if (windows.empty()) return;
  auto theme = host.window_system_theme(windows.front());
  if (!theme || !*theme) return;
  const bool light = **theme == host::Theme::light;
  const std::string mode = light ? "light" : "dark";
  if (mode == appearance.mode) return;
  const Palette& palette = light ? LIGHT_PALETTE : DARK_PALETTE;
  appearance.mode = mode;
  appearance.canvas = palette.canvas;
  appearance.surface = palette.surface;
  appearance.strip = palette.strip;
}

bool is_main_webview_window(host::Host& host) {
  return host.window_exists("main") && host.window_of_webview("main") == std::optional<std::string>("main");
}

}  // namespace

Result<void> setup_app(host::Host& host, host::StateStore& store, const std::optional<std::filesystem::path>& folder,
                       const AppSetupHooks& hooks) {
  Appearance appearance = load_appearance(folder);
  resolve_system_preference(host, appearance);
  // A second setup keeps the record that is already placed, so what is
  // applied is always what the store holds.
  store.place(std::make_shared<StoredAppearance>(std::move(appearance), folder));
  apply_appearance(host, current_appearance(store));

  if (!is_main_webview_window(host)) return {};
  hooks.install_caption("main");
  return hooks.install_tab_strip("main", "main");
}

}  // namespace cadra::appearance
