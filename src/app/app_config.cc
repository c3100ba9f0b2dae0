/*
 * Assembles the build-time configuration: the identity from the name, version and identifier
 * constants, one main window, icon paths and package data, plus the embedded script hashes and the
 * default window icon.
 */
#include "app/app_config.h"

#include "util/fatal.h"

namespace cadra::app {

GeneratedContext generate_context(const AssetTable& assets) {
  Identity identity{std::string(kProductName), std::string(kVersionText), std::string(kIdentifier)};

  // Only the fields set below differ from WindowConfig's defaults; all the others keep them.
  WindowConfig main;
  main.title = "Cadra";
  main.width = 1024;
  main.height = 768;
  main.min_width = 480;
  main.min_height = 400;
  main.decorations = false;
  main.drag_drop_enabled = false;
  main.background_color = host::Rgba{0x16, 0x1b, 0x22, 0xff};

  BuildSettings build;
  BundleSettings bundle{{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico", "icons/icon.svg"}};

  auto version = parse_semver(identity.version);
  // Stops the program when the version text does not parse as a semantic version.
  if (!version) fatal("the version " + identity.version + " is not a semantic version");
  PackageInfo package{identity.product_name, *version, "Velquor", "Cadra - Monitor and control local agent sessions from anywhere",
                      "cadra"};

  return GeneratedContext{std::move(identity), {std::move(main)}, std::move(build),       std::move(bundle),
                          std::move(package),  assets,           embedded_script_hashes(), default_window_icon_rgba()};
}

}  // namespace cadra::app
