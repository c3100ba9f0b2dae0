#include "appearance/setup_app.h"

#include <memory>

#include "appearance/appearance_file.h"
#include "appearance/apply_appearance.h"
#include "appearance/stored_appearance.h"
#include "appearance/system_theme_follow.h"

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
  host.on_system_theme_change([&host, &store] { follow_system_theme(host, store); });

  if (!is_main_webview_window(host)) return {};
  hooks.install_caption("main");
  return hooks.install_tab_strip("main", "main");
}

}  // namespace cadra::appearance
