/*
 * Drives the tab commands through the fixture's host and checks which webviews exist, which is
 * visible and focused, their bounds, the state each strip reads back and the snapshots pushed to
 * it. The fixture's registry numbers tabs and groups them by window. Window events fired on the
 * host lay views out again and report fullscreen changes. On destruction they drop the group and
 * reset previews through the context's callback.
 */
#include "tab_fixture.h"
#include "tabs/extra_windows.h"

namespace cadra::tabs {
namespace {

using TabbedWindow = TabFixture;

TEST_F(TabbedWindow, AFreshMainWindowHasOneUntitledTab) {
  auto state = macos_tabs_state(context, "main");
  ASSERT_TRUE(state.ok());
  // The installed window's own webview becomes the first tab, under the program's title.
  EXPECT_EQ(state->dump(), R"({"tabs":[{"id":"main","title":"Cadra"}],"selected":"main","fullscreen":false})");
  EXPECT_TRUE(snapshots().empty());  // the strip asks for the state itself
}

TEST_F(TabbedWindow, InstallingCreatesTheStripAboveTheOwnWebView) {
  host::WebViewSpec strip = host.with_webview("tab-strip-main", [](auto& v) { return v.spec; });
  EXPECT_EQ(strip.page, "tabs.html");
  EXPECT_EQ(strip.init_script, R"(window.__CADRA_NATIVE_THEME__ = "dark";)");
  EXPECT_EQ(strip.background, (host::Rgba{0x01, 0x04, 0x09, 255}));
  // The strip is created at 800 × 41, which is 1200 / 1.5 across. Layout then replaces these with
  // the physical bounds checked next.
  EXPECT_DOUBLE_EQ(strip.bounds.width, 800);
  EXPECT_DOUBLE_EQ(strip.bounds.height, 41);
  EXPECT_EQ(host.with_webview("tab-strip-main", [](auto& v) { return v.bounds; }), (host::Bounds{0, 8, 993, 54}));
  EXPECT_EQ(host.with_webview("main", [](auto& v) { return v.bounds; }), (host::Bounds{0, 62, 1200, 738}));
  // Auto-resize stays off; the bounds come from layout, as the resize test shows.
  EXPECT_FALSE(host.with_webview("main", [](auto& v) { return v.auto_resize; }));
  EXPECT_EQ(host.focused(), "main");
}

TEST_F(TabbedWindow, InstallingFailsWithTheHostsError) {
  testing::FakeHost other;
  other.add_window("peek-1");
  other.fail("create_webview", "no web process");
  // A separate host makes create_webview fail without touching the fixture's windows, and its
  // error text comes back unchanged.
  TabContext failing{other, store, registry, {}, {}};
  auto installed = install_tab_strip(failing, "peek-1", "peek-1");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "no web process");
}

TEST_F(TabbedWindow, ANewTabOpensAtTheRightEndSelectedAndFocused) {
  ASSERT_TRUE(macos_tabs_new(context, "tab-strip-main").ok());
  EXPECT_EQ(tabs(), (std::vector<std::string>{"main", "tab-1"}));
  EXPECT_EQ(selected(), "tab-1");
  EXPECT_TRUE(visible("tab-1"));
  EXPECT_FALSE(visible("main"));
  EXPECT_EQ(host.focused(), "tab-1");

  host::WebViewSpec tab = host.with_webview("tab-1", [](auto& v) { return v.spec; });
  EXPECT_EQ(tab.page, "index.html");
  EXPECT_EQ(tab.init_script, R"(window.__CADRA_NATIVE_THEME__ = "dark";)");
  EXPECT_EQ(tab.background, (host::Rgba{0x16, 0x1b, 0x22, 255}));
  // Like the strip, a new tab is created at 41 in its spec and then laid out at 62 physical
  // pixels.
  EXPECT_DOUBLE_EQ(tab.bounds.y, 41);
  EXPECT_EQ(host.with_webview("tab-1", [](auto& v) { return v.bounds; }), (host::Bounds{0, 62, 1200, 738}));
  EXPECT_EQ(
      snapshots(),
      std::vector<std::string>{
          R"({"tabs":[{"id":"main","title":"Cadra"},{"id":"tab-1","title":"Cadra"}],"selected":"tab-1","fullscreen":false})"});
}

TEST_F(TabbedWindow, TabNumbersKeepCountingAcrossWindows) {
  open_tabs(2);
  ASSERT_TRUE(macos_tabs_new_window(context).ok());
  ASSERT_TRUE(macos_tabs_new(context, "peek-1").ok());
  // The number comes from the shared registry, not from the window. Main used tab-1 and tab-2, so
  // the first new tab in peek-1 is tab-3.
  EXPECT_EQ(tabs("peek-1"), (std::vector<std::string>{"peek-1", "tab-3"}));
}

TEST_F(TabbedWindow, SelectingAnUnknownTabFailsAndKeepsTheSelection) {
  auto answer = macos_tabs_select(context, "main", "tab-9");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Tab is closed");
  EXPECT_EQ(selected(), "main");
}

TEST_F(TabbedWindow, ATabThatCannotBeShownKeepsTheOldOneVisibleAndTellsTheStripNothing) {
  open_tabs(1);
  const size_t before = snapshot_count();
  host.fail("show_webview", "view is gone");
  auto answer = macos_tabs_select(context, "main", "main");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "view is gone");
  // The selection changes only after the show succeeds. The failed show therefore leaves main
  // selected, tab-1 visible and no new snapshot.
  EXPECT_EQ(selected(), "main");
  EXPECT_TRUE(visible("tab-1"));
  EXPECT_EQ(snapshot_count(), before);
}

TEST_F(TabbedWindow, SelectingTheSelectedTabShowsItAgainAndHidesNothing) {
  const size_t before = snapshot_count();
  ASSERT_TRUE(macos_tabs_select(context, "main", "main").ok());
  EXPECT_TRUE(visible("main"));
  // Reselecting the selected tab still sends one snapshot.
  EXPECT_EQ(snapshot_count(), before + 1);
}

TEST_F(TabbedWindow, AWindowWithoutTabsGetsNoUntrackedWebView) {
  host.add_window("loose");
  auto answer = add_tab(context, "loose", "");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "This window has no tabs");
  // Only the views that already existed remain; no webview was created for loose before the
  // refusal.
  EXPECT_EQ(host.webview_labels(), (std::vector<std::string>{"main", "tab-strip-main", "loose"}));
}

TEST_F(TabbedWindow, ResizingLaysOutAgainAndReportsOnlyFullscreenChanges) {
  open_tabs(1);
  const size_t before = snapshot_count();
  host.with_window("main", [](auto& w) { w.inner = {1000, 600}; });
  host.fire("main", host::WindowEventKind::resized);
  EXPECT_EQ(host.with_webview("main", [](auto& v) { return v.bounds; }), (host::Bounds{0, 62, 1000, 538}));
  EXPECT_EQ(host.with_webview("tab-1", [](auto& v) { return v.bounds; }), (host::Bounds{0, 62, 1000, 538}));
  // At 1000 wide the strip still leaves 207 free, so it is 1000 − 207 = 793 wide. The tab views
  // get 600 − 62 = 538 rows.
  EXPECT_EQ(host.with_webview("tab-strip-main", [](auto& v) { return v.bounds; }), (host::Bounds{0, 8, 793, 54}));
  EXPECT_EQ(snapshot_count(), before);

  host.with_window("main", [](auto& w) { w.fullscreen = true; });
  host.fire("main", host::WindowEventKind::resized);
  ASSERT_EQ(snapshot_count(), before + 1);
  EXPECT_TRUE(nlohmann::json::parse(snapshots().back())["fullscreen"].get<bool>());
  host.fire("main", host::WindowEventKind::resized);
  // A second resize with fullscreen unchanged sends nothing, so only changes of the flag are
  // reported.
  EXPECT_EQ(snapshot_count(), before + 1);
}

TEST_F(TabbedWindow, AScaleChangeLaysOutAgain) {
  host.with_window("main", [](auto& w) { w.scale = 2.0; });
  host.fire("main", host::WindowEventKind::scale_changed);
  // At scale 2 the band grows to 82. The tab view gets 800 − 82 = 718 rows, and the strip gets 82
  // − 8 = 74 rows and 1200 − 276 = 924 pixels of width.
  EXPECT_EQ(host.with_webview("main", [](auto& v) { return v.bounds; }), (host::Bounds{0, 82, 1200, 718}));
  EXPECT_EQ(host.with_webview("tab-strip-main", [](auto& v) { return v.bounds; }), (host::Bounds{0, 8, 924, 74}));
}

TEST_F(TabbedWindow, DestroyingAWindowDropsItsGroupAndResetsExactlyItsTabsPreviews) {
  auto opened = open_tabs(2);
  ASSERT_TRUE(macos_tabs_new_window(context).ok());
  ASSERT_TRUE(macos_tabs_new(context, "peek-1").ok());
  host.fire("main", host::WindowEventKind::destroyed);
  // Resets come for main and its two tabs in tab order, and none for tab-3 in peek-1.
  EXPECT_EQ(resets.entries(), (std::vector<std::string>{"main", opened[0], opened[1]}));
  // The group of peek-1 survives the destruction of main.
  auto gone = macos_tabs_state(context, "peek-1");
  EXPECT_TRUE(gone.ok());
  EXPECT_FALSE(registry.with_group("main", [](TabGroup* group) { return group != nullptr; }));
}

TEST_F(TabbedWindow, FocusingTheWindowFocusesTheSelectedTab) {
  open_tabs(1);
  ASSERT_TRUE(host.focus_webview("tab-strip-main").ok());
  // Focus had moved to the strip; focusing the window hands it back to tab-1, the selected tab.
  focus_selected_tab(context, "main");
  EXPECT_EQ(host.focused(), "tab-1");
}

}  // namespace
}  // namespace cadra::tabs
