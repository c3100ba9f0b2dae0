#pragma once
// The setup hook: run once on the main thread after the host created the
// configured window `main`. Loads the saved appearance, places and applies
// it, then gives `main` its caption buttons and its tab strip.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "host/host.h"
#include "host/state_store.h"
#include "util/result.h"

namespace cadra::appearance {

struct AppSetupHooks {
  // Gives the window its caption buttons; reports nothing.
  std::function<void(const std::string& window)> install_caption;
  // Makes the window a tabbed window with its own web view as first tab.
  std::function<Result<void>(const std::string& window, const std::string& own_webview)> install_tab_strip;
};

// `folder` holds "appearance.json" (default_appearance_folder() in the
// program). A missing, unreadable or invalid file gives the built-in dark
// appearance; the file is never written here. A "system" preference is
// resolved against the system theme of the first window, in memory only,
// and again each time the desktop switches between light and dark while the
// program runs (system_theme_follow.h); `host` and `store` must outlive the
// program's main loop.
// Without a window `main` (with its own web view `main`) there is no caption
// and no strip. Fails only with the error of installing the tab strip.
Result<void> setup_app(host::Host& host, host::StateStore& store, const std::optional<std::filesystem::path>& folder,
                       const AppSetupHooks& hooks);

}  // namespace cadra::appearance
