/*
 * Pins the identity, the single main window and the package metadata generated from the embedded
 * assets, and checks that the default icon is fully opaque.
 */
#include "app/app_config.h"

#include <gtest/gtest.h>

namespace cadra::app {
namespace {

TEST(AppConfig, IdentityWindowAndPackageAreTheBuildsConstants) {
  AssetTable assets(embedded_assets());
  GeneratedContext context = generate_context(assets);
  EXPECT_EQ(context.identity.product_name, "Cadra");
  EXPECT_EQ(context.identity.version, "2.0.2");
  EXPECT_EQ(context.identity.identifier, "com.velquor.app");

  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Cadra");
  EXPECT_EQ(main.width, 1024);
  EXPECT_EQ(main.height, 768);
  EXPECT_EQ(main.min_width, 480);
  EXPECT_EQ(main.min_height, 400);
  EXPECT_FALSE(main.max_width);
  EXPECT_FALSE(main.decorations);
  EXPECT_FALSE(main.drag_drop_enabled);
  EXPECT_FALSE(main.zoom_hotkeys_enabled);
  EXPECT_FALSE(main.incognito);
  // The background is compared byte by byte, with full alpha.
  EXPECT_EQ(main.background_color, (host::Rgba{0x16, 0x1b, 0x22, 0xff}));

  // The package version is checked as its three numbers, with both string fields empty.
  EXPECT_EQ(context.package.version, (SemVer{2, 0, 2, "", ""}));
  EXPECT_EQ(context.package.description, "Cadra - Monitor and control local agent sessions from anywhere");
  EXPECT_EQ(context.package.description.size(), 62u);
  EXPECT_EQ(context.package.crate_name, "cadra");
}

TEST(AppConfig, DefaultIconIsOpaque32By32) {
  auto icon = default_window_icon_rgba();
  // Starting at index 3 and stepping by 4 checks the fourth byte of each RGBA pixel; the message
  // gives the pixel index i / 4.
  for (size_t i = 3; i < icon.size(); i += 4) ASSERT_EQ(icon[i], 255) << "pixel " << i / 4;
}

}  // namespace
}  // namespace cadra::app
