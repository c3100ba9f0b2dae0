/*
 * Tests the command that opens an extra window. The fixture's fake host records each window and
 * web view, so each test calls macos_tabs_new_window and then reads back the spec, caption, strip
 * web view and tab group it left behind. Labels run peek-1, peek-2 and onward, and a number is
 * used up even when its window fails to open.
 */
#include "tabs/extra_windows.h"

#include "appearance/appearance_set.h"
#include "tab_fixture.h"

namespace cadra::tabs {
namespace {

using ExtraWindows = TabFixture;

// The command answers null, not the new label. With no appearance stored, the window gets the dark
// theme script.
TEST_F(ExtraWindows, TheFirstWindowIsPeekOneCascadedAndUndecorated) {
  auto answer = macos_tabs_new_window(context);
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->is_null());
  host::WindowSpec spec = host.with_window("peek-1", [](auto& w) { return w.spec; });
  EXPECT_EQ(spec.title, "Cadra");
  EXPECT_EQ(spec.page, "index.html");
  EXPECT_DOUBLE_EQ(spec.width, 1024);
  EXPECT_DOUBLE_EQ(spec.height, 768);
  EXPECT_DOUBLE_EQ(spec.min_width, 480);
  EXPECT_DOUBLE_EQ(spec.min_height, 400);
  EXPECT_EQ(spec.position, (std::pair<double, double>{148, 148}));
  EXPECT_FALSE(spec.decorations);
  EXPECT_EQ(spec.background, (host::Rgba{0x16, 0x1b, 0x22, 255}));
  EXPECT_EQ(spec.init_script, R"(window.__CADRA_NATIVE_THEME__ = "dark";)");
}

TEST_F(ExtraWindows, ANewWindowGetsItsCaptionAndItsStrip) {
  ASSERT_TRUE(macos_tabs_new_window(context).ok());
  EXPECT_EQ(captions.entries(), std::vector<std::string>{"peek-1"});
  EXPECT_TRUE(host.webview_exists("tab-strip-peek-1"));
  EXPECT_EQ(tabs("peek-1"), std::vector<std::string>{"peek-1"});
  EXPECT_EQ(host.focused(), "peek-1");
}

// The asserted offsets fit 120 + 28 × (n mod 8): window 7 lands at 316, window 8 goes back to 120,
// and window 9 to 148, the same as window 1. Nine windows are then opened to check that the host
// receives these positions.
TEST_F(ExtraWindows, WindowsCascadeAndStartOverEveryEight) {
  EXPECT_EQ(extra_window_offset(1), 148);
  EXPECT_EQ(extra_window_offset(7), 316);
  EXPECT_EQ(extra_window_offset(8), 120);
  EXPECT_EQ(extra_window_offset(9), 148);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(macos_tabs_new_window(context).ok());
  EXPECT_EQ(host.with_window("peek-8", [](auto& w) { return w.spec.position; }), (std::pair<double, double>{120, 120}));
  EXPECT_EQ(host.with_window("peek-9", [](auto& w) { return w.spec.position; }), (std::pair<double, double>{148, 148}));
}

// appearance_set's second value reaches the theme script, its fourth the window background, and
// its fifth the strip web view's background.
TEST_F(ExtraWindows, ANewWindowStartsInTheStoredAppearance) {
  ASSERT_TRUE(appearance::appearance_set(host, store, {"light", "system", "#ffffff", "#f6f8fa", "#d8dee4"}).ok());
  ASSERT_TRUE(macos_tabs_new_window(context).ok());
  host::WindowSpec spec = host.with_window("peek-1", [](auto& w) { return w.spec; });
  EXPECT_EQ(spec.background, (host::Rgba{0xf6, 0xf8, 0xfa, 255}));
  EXPECT_EQ(spec.init_script, R"(window.__CADRA_NATIVE_THEME__ = "system";)");
  EXPECT_EQ(host.with_webview("tab-strip-peek-1", [](auto& v) { return v.background; }),
            (host::Rgba{0xd8, 0xde, 0xe4, 255}));
}

// Closing peek-2 does not free its number, so the next window is peek-3.
TEST_F(ExtraWindows, LabelsAreNeverReused) {
  ASSERT_TRUE(macos_tabs_new_window(context).ok());
  ASSERT_TRUE(macos_tabs_new_window(context).ok());
  ASSERT_TRUE(host.close_window("peek-2").ok());
  ASSERT_TRUE(macos_tabs_new_window(context).ok());
  EXPECT_TRUE(host.window_exists("peek-3"));
  EXPECT_FALSE(host.window_exists("peek-2"));
}

// A failed create_window still uses up peek-1 and adds no caption, so the next window, made after
// the failure is cleared, is peek-2.
TEST_F(ExtraWindows, AWindowThatCannotBeMadeStillAnswersNullAndUsesUpItsNumber) {
  host.fail("create_window", "display is gone");
  auto answer = macos_tabs_new_window(context);
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(captions.entries().empty());
  host.clear_failures();
  ASSERT_TRUE(macos_tabs_new_window(context).ok());
  EXPECT_FALSE(host.window_exists("peek-1"));
  EXPECT_TRUE(host.window_exists("peek-2"));
}

// When the strip web view cannot be made, the window stays but no tab group is registered for it.
TEST_F(ExtraWindows, AWindowWhoseStripFailsStaysWithoutTabs) {
  host.fail("create_webview", "no web process");
  ASSERT_TRUE(macos_tabs_new_window(context).ok());
  EXPECT_TRUE(host.window_exists("peek-1"));
  EXPECT_FALSE(registry.with_group("peek-1", [](TabGroup* group) { return group != nullptr; }));
}

}  // namespace
}  // namespace cadra::tabs
