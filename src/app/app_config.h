#pragma once
// The generated application configuration: everything the program is
// configured with is a constant of the build, assembled once per process on
// the configuration thread and read-only afterwards.
#include <optional>
#include <span>
#include <string>

#include "app/asset_server.h"
#include "host/host.h"
#include "util/semver.h"

namespace cadra::app {

inline constexpr std::string_view kProductName = "Cadra";
inline constexpr std::string_view kVersionText = "2.0.2";
inline constexpr std::string_view kIdentifier = "com.velquor.app";

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

// The configured window `main`; fields the configuration leaves to the host
// layer's defaults are written out so that the whole record is visible here.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  host::Rgba background_color{255, 255, 255, 255};
  bool drag_drop_enabled = true;
  bool visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false;
  bool always_on_top = false, always_on_bottom = false, skip_taskbar = false, content_protected = false,
       visible_on_all_workspaces = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_disabled = false;
  bool general_autofill_enabled = true;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct BuildSettings {
  std::string dev_url = "http://127.0.0.1:5173";
  std::string frontend_dist = "../dist";
};

struct BundleSettings {
  std::vector<std::string> icons;
};

struct GeneratedContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  BuildSettings build;
  BundleSettings bundle;
  PackageInfo package;
  AssetTable assets;
  std::span<const std::string_view> script_hashes;
  std::span<const uint8_t, 4096> default_window_icon;
};

// Builds the configuration around the embedded asset table. A version text
// that is not a semantic version is a fatal stop (it cannot happen in a
// correct build).
GeneratedContext generate_context(const AssetTable& assets);

}  // namespace cadra::app
