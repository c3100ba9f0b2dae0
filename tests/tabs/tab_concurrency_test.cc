#include <thread>

#include "tab_fixture.h"

namespace cadra::tabs {
namespace {

using TabConcurrency = TabFixture;

// The tab commands run on worker threads and may interleave between their
// locked steps; whatever the interleaving, the group must stay whole.
TEST_F(TabConcurrency, RacingCommandsKeepTheGroupConsistent) {
  open_tabs(3);
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([this, t] {
      for (int i = 0; i < 60; ++i) {
        const std::string caller = "tab-strip-main";
        switch ((t + i) % 6) {
          case 0:
            (void)macos_tabs_new(context, caller);
            break;
          case 1:
            (void)macos_tabs_step(context, caller, t % 2 ? 1 : -1);
            break;
          case 2:
            (void)macos_tabs_close(context, caller, std::nullopt);
            break;
          case 3:
            (void)macos_tabs_select_index(context, caller, -1);
            break;
          case 4:
            (void)macos_tabs_move(context, caller, selected(), static_cast<uint64_t>(i));
            break;
          default:
            (void)macos_tabs_set_title(context, selected(), "title " + std::to_string(i));
            break;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();

  if (!host.window_exists("main")) return;  // every tab was closed, and the window with them
  TabGroup group = registry.with_group("main", [](TabGroup* g) { return *g; });
  ASSERT_FALSE(group.tabs.empty());
  EXPECT_NE(std::find(group.tabs.begin(), group.tabs.end(), group.selected), group.tabs.end());
  std::set<std::string> unique(group.tabs.begin(), group.tabs.end());
  EXPECT_EQ(unique.size(), group.tabs.size());
  for (auto& [label, _] : group.titles) EXPECT_TRUE(unique.count(label)) << label;
}

// Lets a test run another command right after a chosen tab was shown,
// between two locked steps of the command that shows it.
class InterleavingHost : public testing::FakeHost {
 public:
  Result<void> show_webview(std::string_view webview) override {
    auto shown = FakeHost::show_webview(webview);
    std::function<void()> hook;
    if (webview == hook_label) std::swap(hook, on_show);
    if (hook) hook();
    return shown;
  }
  std::string hook_label;
  std::function<void()> on_show;
};

using TabInterleaving = TabFixtureOf<InterleavingHost>;

// Two closes of the last two tabs, each selecting the other as its
// neighbour, would leave a window without any tab; the second one closes
// the window instead.
TEST_F(TabInterleaving, TwoClosesRacingForTheLastTwoTabsCloseTheWindow) {
  open_tabs(1);  // main, tab-1; tab-1 selected
  host.hook_label = "main";
  host.on_show = [this] { ASSERT_TRUE(macos_tabs_close(context, "tab-strip-main", std::string("main")).ok()); };
  ASSERT_TRUE(macos_tabs_close(context, "tab-strip-main", std::string("tab-1")).ok());
  EXPECT_FALSE(host.window_exists("main"));
  EXPECT_FALSE(registry.with_group("main", [](TabGroup* group) { return group != nullptr; }));
}

// A tab selected again by another command while it was being closed hands
// the selection on, so the group never names a closed tab as selected.
TEST_F(TabInterleaving, ATabReselectedWhileClosingPassesTheSelectionOn) {
  open_tabs(2);  // main, tab-1, tab-2; tab-2 selected
  host.hook_label = "tab-1";
  host.on_show = [this] { ASSERT_TRUE(macos_tabs_select(context, "main", "tab-2").ok()); };
  ASSERT_TRUE(macos_tabs_close(context, "main", std::string("tab-2")).ok());
  EXPECT_EQ(tabs(), (std::vector<std::string>{"main", "tab-1"}));
  EXPECT_EQ(selected(), "tab-1");
  EXPECT_TRUE(visible("tab-1"));
}

}  // namespace
}  // namespace cadra::tabs
