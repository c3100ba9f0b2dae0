/*
 * Tests the tab commands of one window against the fixture's fake host and registry. Each test
 * calls the macos_tabs_* commands as a given web view, then checks the group's tab order,
 * selection, titles and sessions, the web views the host keeps, and how many strip snapshots were
 * sent. Two plain tests cover normalize_tab_title on its own.
 */
#include "tab_fixture.h"
#include "tabs/tab_title.h"

namespace cadra::tabs {
namespace {

// main with tabs A = main, B = tab-1, C = tab-2.
class TabCommands : public TabFixture {
 protected:
  // open_tabs(2) adds tab-1 and tab-2 to main, so every TabCommands test starts with three tabs.
  void SetUp() override {
    TabFixture::SetUp();
    open_tabs(2);
  }
  using Labels = std::vector<std::string>;
};

// With tab-1 selected, closing it picks tab-2 to its right; resets records each closed label in
// order.
TEST_F(TabCommands, ClosingTheSelectedTabSelectsItsRightNeighbour) {
  ASSERT_TRUE(macos_tabs_select(context, "main", "tab-1").ok());
  const size_t before = snapshot_count();
  ASSERT_TRUE(macos_tabs_close(context, "tab-1", std::nullopt).ok());
  EXPECT_EQ(tabs(), (Labels{"main", "tab-2"}));
  EXPECT_EQ(selected(), "tab-2");
  EXPECT_FALSE(host.webview_exists("tab-1"));
  EXPECT_EQ(resets.entries(), Labels{"tab-1"});
  // First the neighbour's selection, still listing the closing tab, then the
  // strip without it.
  auto sent = snapshots();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_NE(sent[before].find("tab-1"), std::string::npos);
  EXPECT_EQ(sent[before + 1].find("tab-1"), std::string::npos);
}

// Called from the strip with no id, the command closes tab-2, the last tab; with no right
// neighbour, the left one, tab-1, is selected and shown.
TEST_F(TabCommands, ClosingTheSelectedLastTabSelectsItsLeftNeighbour) {
  ASSERT_TRUE(macos_tabs_close(context, "tab-strip-main", std::nullopt).ok());
  EXPECT_EQ(tabs(), (Labels{"main", "tab-1"}));
  EXPECT_EQ(selected(), "tab-1");
  EXPECT_TRUE(visible("tab-1"));
}

// tab-1 calls and names main, so the id, not the caller, decides which tab closes; the selection
// is untouched, so only one snapshot goes out.
TEST_F(TabCommands, ClosingAnUnselectedTabKeepsTheSelectionAndSendsOneSnapshot) {
  ASSERT_TRUE(macos_tabs_select(context, "main", "tab-1").ok());
  const size_t before = snapshot_count();
  ASSERT_TRUE(macos_tabs_close(context, "tab-1", std::string("main")).ok());
  EXPECT_EQ(tabs(), (Labels{"tab-1", "tab-2"}));
  EXPECT_EQ(selected(), "tab-1");
  EXPECT_EQ(snapshot_count(), before + 1);
}

// An id not in the group still answers ok and changes neither the tabs nor the snapshot count.
TEST_F(TabCommands, ClosingAnUnknownTabDoesNothing) {
  const size_t before = snapshot_count();
  ASSERT_TRUE(macos_tabs_close(context, "main", std::string("tab-99")).ok());
  EXPECT_EQ(tabs(), (Labels{"main", "tab-1", "tab-2"}));
  EXPECT_EQ(snapshot_count(), before);
}

// Once main is the only tab, closing it closes the window and drops the group.
TEST_F(TabCommands, ClosingTheOnlyTabClosesTheWindow) {
  ASSERT_TRUE(macos_tabs_close(context, "main", std::string("tab-1")).ok());
  ASSERT_TRUE(macos_tabs_close(context, "main", std::string("tab-2")).ok());
  ASSERT_TRUE(macos_tabs_close(context, "main", std::nullopt).ok());
  EXPECT_FALSE(host.window_exists("main"));
  EXPECT_FALSE(registry.with_group("main", [](TabGroup* group) { return group != nullptr; }));
  EXPECT_EQ(resets.entries(), (Labels{"tab-1", "tab-2", "main"}));
}

// The host's error text is the answer, and main stays as the group's only tab.
TEST_F(TabCommands, AWindowThatCannotCloseFailsWithTheHostsText) {
  ASSERT_TRUE(macos_tabs_close(context, "main", std::string("tab-1")).ok());
  ASSERT_TRUE(macos_tabs_close(context, "main", std::string("tab-2")).ok());
  host.fail("close_window", "window is busy");
  auto answer = macos_tabs_close(context, "main", std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "window is busy");
  EXPECT_EQ(tabs(), Labels{"main"});
}

// The registry drops tab-1 before its web view is closed, so tab-1 is gone from the list even
// though the answer is an error.
TEST_F(TabCommands, AWebViewThatCannotCloseFailsAfterTheRegistryChanged) {
  host.fail("close_webview", "web view is busy");
  auto answer = macos_tabs_close(context, "main", std::string("tab-1"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "web view is busy");
  EXPECT_EQ(tabs(), (Labels{"main", "tab-2"}));
}

TEST_F(TabCommands, ClosingForgetsTheTitleAndSession) {
  ASSERT_TRUE(macos_tabs_set_title(context, "tab-1", "Build").ok());
  ASSERT_TRUE(macos_tabs_set_session(context, "tab-1", "claude:1").ok());
  ASSERT_TRUE(macos_tabs_close(context, "main", std::string("tab-1")).ok());
  TabGroup group = registry.with_group("main", [](TabGroup* g) { return *g; });
  EXPECT_TRUE(group.titles.empty());
  EXPECT_TRUE(group.sessions.empty());
}

// Each case first restores main, tab-1, tab-2 with store_group. Any index past the end, up to
// UINT64_MAX, puts the tab last, and moving tab-2 to 1 gives main, tab-2, tab-1. Each move sends
// one snapshot; an unknown id fails with "Tab is closed".
TEST_F(TabCommands, MoveClampsTheIndexToTheRightEnd) {
  struct Case {
    const char* id;
    uint64_t index;
    Labels expected;
  } cases[] = {{"main", 99, {"tab-1", "tab-2", "main"}},
               {"main", 0, {"main", "tab-1", "tab-2"}},
               {"tab-2", 0, {"tab-2", "main", "tab-1"}},
               {"tab-2", 1, {"main", "tab-2", "tab-1"}},
               {"tab-1", UINT64_MAX, {"main", "tab-2", "tab-1"}}};
  for (const Case& c : cases) {
    TabGroup reset = registry.with_group("main", [](TabGroup* g) { return *g; });
    reset.tabs = {"main", "tab-1", "tab-2"};
    registry.store_group("main", reset);
    const size_t before = snapshot_count();
    ASSERT_TRUE(macos_tabs_move(context, "main", c.id, c.index).ok());
    EXPECT_EQ(tabs(), c.expected) << c.id << " to " << c.index;
    EXPECT_EQ(snapshot_count(), before + 1);
  }
  auto unknown = macos_tabs_move(context, "main", "tab-9", 0);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Tab is closed");
}

// Steps wrap modulo the three tabs: from main at 0, -7 lands on 2 (tab-2), 4 on 1, and both
// INT32_MAX and INT32_MIN also land on 1 (tab-1), with no overflow.
TEST_F(TabCommands, StepWrapsAroundBothEnds) {
  struct Case {
    const char* from;
    int32_t delta;
    const char* expected;
  } cases[] = {{"main", -1, "tab-2"}, {"tab-2", 1, "main"},         {"main", 4, "tab-1"},        {"main", -7, "tab-2"},
               {"tab-1", 0, "tab-1"}, {"main", INT32_MAX, "tab-1"}, {"main", INT32_MIN, "tab-1"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(macos_tabs_select(context, "main", c.from).ok());
    ASSERT_TRUE(macos_tabs_step(context, "tab-strip-main", c.delta).ok());
    EXPECT_EQ(selected(), c.expected) << c.from << " by " << c.delta;
  }
}

// Cases run in order and share the selection. Any negative index selects the last tab, and an
// index past the end (3 or INT32_MAX) is ignored, so tab-2 stays selected from the -5 case before
// it.
TEST_F(TabCommands, SelectIndexTakesNegativeAsTheLastAndIgnoresIndicesBeyond) {
  struct Case {
    int32_t index;
    const char* expected;
  } cases[] = {{0, "main"}, {-1, "tab-2"}, {1, "tab-1"}, {-5, "tab-2"}, {3, "tab-2"}, {INT32_MAX, "tab-2"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(macos_tabs_select_index(context, "main", c.index).ok());
    EXPECT_EQ(selected(), c.expected) << c.index;
  }
}

// The title is normalized before it is compared, so the second call, equal once collapsed, sends
// no snapshot. A blank title shows as Cadra in state and counts as a change.
TEST_F(TabCommands, ATitleIsStoredForTheCallingTabAndSentOnlyWhenItChanges) {
  const size_t before = snapshot_count();
  ASSERT_TRUE(macos_tabs_set_title(context, "tab-1", "  Fix\tthe   build \n").ok());
  ASSERT_TRUE(macos_tabs_set_title(context, "tab-1", "Fix the build").ok());
  EXPECT_EQ(snapshot_count(), before + 1);
  auto state = macos_tabs_state(context, "main");
  EXPECT_EQ((*state)["tabs"][1]["title"], "Fix the build");
  ASSERT_TRUE(macos_tabs_set_title(context, "tab-1", " \n ").ok());
  EXPECT_EQ((*macos_tabs_state(context, "main"))["tabs"][1]["title"], "Cadra");
  EXPECT_EQ(snapshot_count(), before + 2);
}

// The strip web view is not a tab, so its title is neither stored nor sent.
TEST_F(TabCommands, ATitleFromTheStripIsIgnored) {
  const size_t before = snapshot_count();
  ASSERT_TRUE(macos_tabs_set_title(context, "tab-strip-main", "Strip").ok());
  EXPECT_TRUE(registry.with_group("main", [](TabGroup* g) { return g->titles.empty(); }));
  EXPECT_EQ(snapshot_count(), before);
}

// C0 controls, DEL and C1 codes become spaces, like Unicode white space; runs collapse and ends
// are trimmed. An empty result becomes Cadra, and an invalid byte becomes U+FFFD.
TEST(NormalizeTabTitle, CollapsesWhiteSpaceAndControlCharacters) {
  struct Case {
    const char* title;
    const char* expected;
  } cases[] = {
      {"  Fix\tthe   build  ", "Fix the build"},
      {"a\x01"
       "b\x7f"
       "c",
       "a b c"},
      {"a\xc2\x85"
       "b\xc2\x9f"
       "c",
       "a b c"},  // U+0085, U+009F
      {"a\xc2\xa0"
       "b\xe2\x80\x83"
       "c\xe3\x80\x80"
       "d",
       "a b c d"},                       // no-break, em and ideographic spaces
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},  // a zero-width space is no white space
      {"", "Cadra"},
      {" \r\n\t ", "Cadra"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff"
       "byte",
       "bad\xef\xbf\xbd"
       "byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_tab_title(c.title), c.expected) << c.title;
}

// The cap counts code points, not bytes: 300 two-byte é give 200 of them, or 400 bytes. 199 x
// followed by "   yz" collapses to 199 x, a space and yz, and the cut at 200 keeps that space.
TEST(NormalizeTabTitle, KeepsTheFirstTwoHundredCodePoints) {
  EXPECT_EQ(normalize_tab_title(std::string(300, 'x')), std::string(200, 'x'));
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(normalize_tab_title(accents), expected);
  EXPECT_EQ(normalize_tab_title(std::string(199, 'x') + "   yz"), std::string(199, 'x') + " ");
}

// Session text is kept as given, spaces included; a strip's session is ignored, and empty text
// removes the entry without sending a snapshot.
TEST_F(TabCommands, SessionsAreRecordedForTabsAndClearedByEmptyText) {
  ASSERT_TRUE(macos_tabs_set_session(context, "tab-1", " claude:1 ").ok());
  ASSERT_TRUE(macos_tabs_set_session(context, "tab-strip-main", "claude:2").ok());
  auto sessions = [&] { return registry.with_group("main", [](TabGroup* g) { return g->sessions; }); };
  EXPECT_EQ(sessions().size(), 1u);
  EXPECT_EQ(sessions().at("tab-1"), " claude:1 ");
  const size_t before = snapshot_count();
  ASSERT_TRUE(macos_tabs_set_session(context, "tab-1", "").ok());
  EXPECT_TRUE(sessions().empty());
  EXPECT_EQ(snapshot_count(), before);
}

// With codex:7 on tab-2 and tab-1, the leftmost tab, tab-1, is selected and gets the single
// macos-tabs-notify event carrying target; no tab is opened.
TEST_F(TabCommands, OpeningAShownSessionSelectsTheLeftmostTabAndNotifiesIt) {
  ASSERT_TRUE(macos_tabs_set_session(context, "tab-2", "codex:7").ok());
  ASSERT_TRUE(macos_tabs_set_session(context, "tab-1", "codex:7").ok());
  nlohmann::json target{{"sessionId", "codex:7"}, {"device", "laptop"}};
  ASSERT_TRUE(macos_tabs_open_session(context, "main", "codex:7", target).ok());
  EXPECT_EQ(selected(), "tab-1");
  std::vector<testing::EmittedEvent> notified;
  for (auto& event : host.emitted())
    if (event.event == "macos-tabs-notify") notified.push_back(event);
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].target, "tab-1");
  EXPECT_EQ(notified[0].payload, target);
  EXPECT_EQ(tabs().size(), 3u);
}

// A session no tab shows opens tab-3 and selects it. Its init script is the theme script followed
// by notify_script(target), which assigns JSON that parses back to target despite the </script>,
// the quotes and the U+2028 in it. tab-3 is not recorded under the session.
TEST_F(TabCommands, OpeningAnUnshownSessionOpensATabCarryingTheTarget) {
  nlohmann::json target{{"sessionId", "codex:8"}, {"body", "</script>\"quoted\"\u2028"}};
  ASSERT_TRUE(macos_tabs_open_session(context, "tab-1", "codex:8", target).ok());
  EXPECT_EQ(tabs().back(), "tab-3");
  EXPECT_EQ(selected(), "tab-3");
  std::string script = host.with_webview("tab-3", [](auto& v) { return v.spec.init_script; });
  const std::string theme = R"(window.__CADRA_NATIVE_THEME__ = "dark";)";
  ASSERT_EQ(script.substr(0, theme.size()), theme);
  EXPECT_EQ(script.substr(theme.size()), notify_script(target));
  const std::string prefix = "window.__CADRA_NOTIFY__ = ";
  std::string assigned = notify_script(target).substr(prefix.size());
  ASSERT_EQ(assigned.back(), ';');
  EXPECT_EQ(nlohmann::json::parse(assigned.substr(0, assigned.size() - 1)), target);
  EXPECT_FALSE(registry.with_group("main", [](TabGroup* g) { return g->sessions.count("tab-3") > 0; }));
}

// Every command, and state asked of an unknown web view, fails with the same text when the caller
// belongs to no tab group.
TEST_F(TabCommands, EveryCommandFromAWindowWithoutTabsSaysSo) {
  host.add_window("loose");
  const std::string loose = "loose";
  std::vector<CommandAnswer> answers;
  answers.push_back(macos_tabs_state(context, loose));
  answers.push_back(macos_tabs_new(context, loose));
  answers.push_back(macos_tabs_select(context, loose, "loose"));
  answers.push_back(macos_tabs_select_index(context, loose, 0));
  answers.push_back(macos_tabs_step(context, loose, 1));
  answers.push_back(macos_tabs_move(context, loose, "loose", 0));
  answers.push_back(macos_tabs_close(context, loose, std::nullopt));
  answers.push_back(macos_tabs_set_title(context, loose, "x"));
  answers.push_back(macos_tabs_set_session(context, loose, "x"));
  answers.push_back(macos_tabs_open_session(context, loose, "x", nullptr));
  answers.push_back(macos_tabs_state(context, "no-such-webview"));
  for (auto& answer : answers) {
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "This window has no tabs");
  }
}

}  // namespace
}  // namespace cadra::tabs
