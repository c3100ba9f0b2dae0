/*
 * Tests appearance_set after a completed setup with two windows, main and peek-1, and two webviews
 * in main, a tab strip and a tab. A successful change is stored, written as compact JSON, applied
 * as backgrounds and caption colours, and emitted once as a cadra-theme event to every target.
 * Setting the stored value again, or an invalid value, changes nothing. A folder or write failure
 * still applies the change, and a failed emit returns its error after the other steps.
 */
#include "appearance/appearance_set.h"

#include <sys/resource.h>

#include <csignal>

#include "appearance/apply_appearance.h"
#include "appearance/stored_appearance.h"
#include "appearance_fixture.h"
#include "caption/caption_colors.h"

namespace cadra::appearance {
namespace {

const Appearance light{"light", "system", "#ffffff", "#f6f8fa", "#d8dee4"};

class AppearanceSet : public AppearanceFixture {
 protected:
  // Setup runs here, so every test starts with the default appearance stored and one redraw
  // already done per window.
  void SetUp() override {
    AppearanceFixture::SetUp();
    host.add_window("peek-1");
    host::WebViewSpec strip{"tab-strip-main", "tabs.html"};
    host::WebViewSpec tab{"tab-1", "index.html"};
    ASSERT_TRUE(host.create_webview("main", strip).ok());
    ASSERT_TRUE(host.create_webview("main", tab).ok());
    ASSERT_TRUE(setup().ok());
  }

  // Only cadra-theme events are kept, so other events the host recorded do not affect the counts.
  std::vector<testing::EmittedEvent> themes() {
    std::vector<testing::EmittedEvent> found;
    for (auto& event : host.emitted())
      if (event.event == "cadra-theme") found.push_back(event);
    return found;
  }
};

TEST_F(AppearanceSet, AChangeIsStoredWrittenAppliedAndAnnouncedToEveryPage) {
  auto answer = appearance_set(host, store, light);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(current_appearance(store), light);
  EXPECT_EQ(read_file(),
            R"({"mode":"light","preference":"system","canvas":"#ffffff","surface":"#f6f8fa","strip":"#d8dee4"})");
  // Only appearance.json remains, so any temporary file used while writing was removed.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"appearance.json"});

  auto announced = themes();
  ASSERT_EQ(announced.size(), 1u);
  // The target "*" reaches every page, and the payload is the preference, not the mode.
  EXPECT_EQ(announced[0].target, "*");
  EXPECT_EQ(announced[0].payload, "system");

  const host::Rgba surface{0xf6, 0xf8, 0xfa, 255}, strip{0xd8, 0xde, 0xe4, 255};
  // The strip webview gets the strip colour, while every other webview and each window gets the
  // surface colour.
  EXPECT_EQ(host.with_webview("tab-strip-main", [](auto& v) { return v.background; }), strip);
  for (const char* webview : {"main", "tab-1", "peek-1"})
    EXPECT_EQ(host.with_webview(webview, [](auto& v) { return v.background; }), surface) << webview;
  for (const char* window : {"main", "peek-1"}) {
    EXPECT_EQ(host.with_window(window, [](auto& w) { return w.background; }), surface);
    // With preference "system" no window theme is forced, so it stays nullopt.
    EXPECT_EQ(host.with_window(window, [](auto& w) { return w.theme; }), std::nullopt);
    EXPECT_EQ(host.with_window(window, [](auto& w) { return w.redraws; }), 2);  // at setup and now
  }
  // The caption background is the strip colour; mode light gives the dark glyph colour.
  EXPECT_EQ(caption::caption_colors(), (caption::CaptionColors{{0xd8, 0xde, 0xe4}, {0x1f, 0x23, 0x28}}));
}

TEST_F(AppearanceSet, TheStoredAppearanceAgainChangesNothing) {
  ASSERT_TRUE(appearance_set(host, store, DEFAULT_APPEARANCE).ok());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(themes().empty());
  // A count of 1 is the redraw from setup alone.
  EXPECT_EQ(host.with_window("main", [](auto& w) { return w.redraws; }), 1);
}

TEST_F(AppearanceSet, AnInvalidAppearanceIsRejectedAndChangesNothing) {
  // The first fails on the empty preference and the second on a three-digit colour; both get the
  // same message.
  Appearance no_preference{"dark", "", "#0d1117", "#161b22", "#010409"};
  Appearance short_colour{"light", "light", "#fff", "#f6f8fa", "#d8dee4"};
  for (const Appearance& invalid : {no_preference, short_colour}) {
    auto answer = appearance_set(host, store, invalid);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Invalid appearance");
  }
  EXPECT_EQ(current_appearance(store), DEFAULT_APPEARANCE);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(themes().empty());
}

TEST_F(AppearanceSet, AnyModeButLightGetsLightGlyphs) {
  ASSERT_TRUE(appearance_set(host, store, light).ok());
  // The second call's strip colour becomes the caption background, and the app theme follows its
  // preference, dark.
  ASSERT_TRUE(appearance_set(host, store, {"dark", "dark", "#0d1117", "#161b22", "#123456"}).ok());
  EXPECT_EQ(caption::caption_colors(), (caption::CaptionColors{{0x12, 0x34, 0x56}, {0xe6, 0xed, 0xf3}}));
  EXPECT_EQ(host.app_theme(), host::Theme::dark);
}

TEST_F(AppearanceSet, AFolderThatCannotBeMadeStillAppliesTheChange) {
  std::filesystem::create_directories(folder.parent_path());
  // A plain file at the folder's path makes creating the folder fail, yet the answer is still ok.
  std::ofstream(folder) << "a file where the folder should be";
  auto answer = appearance_set(host, store, light);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(current_appearance(store), light);
  EXPECT_EQ(themes().size(), 1u);
}

// A full disk must never cost the user the appearance saved before.
TEST_F(AppearanceSet, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryBehind) {
  write_file("old");
  // A file size limit makes the write fail even where permissions do not
  // apply (tests may run as root).
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  // 16 bytes is below the size of the serialized appearance, so the write goes over the limit.
  // Ignoring SIGXFSZ makes that write fail with an error instead of killing the process.
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The limit and the handler are restored right after this call, before any assertion, so an
  // early ASSERT return cannot leave them in force.
  auto answer = appearance_set(host, store, light);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_handler);

  ASSERT_TRUE(answer.ok());
  // The old content is still whole, so the failed write did not land on the file itself.
  EXPECT_EQ(read_file(), "old");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"appearance.json"});
  EXPECT_EQ(current_appearance(store), light);
  EXPECT_EQ(themes().size(), 1u);
}

TEST_F(AppearanceSet, AnAnnouncementThatFailsRejectsAfterStoringWritingAndApplying) {
  host.fail("emit_all", "event loop closed");
  auto answer = appearance_set(host, store, light);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "event loop closed");
  // The change stays stored and written even though the answer is the emit error.
  EXPECT_EQ(current_appearance(store), light);
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(host.app_theme(), std::nullopt);
}

TEST_F(AppearanceSet, TheSavedFileIsWhatTheNextStartLoads) {
  ASSERT_TRUE(appearance_set(host, store, {"light", "light", "#ffffff", "#f6f8fa", "#d8dee4"}).ok());
  host::StateStore next_start;
  // A fresh store with hooks that do nothing stands for the next start, and setup_app reads the
  // file written above.
  ASSERT_TRUE(setup_app(host, next_start, folder, {[](auto&) {}, [](auto&, auto&) { return Result<void>(); }}).ok());
  EXPECT_EQ(current_appearance(next_start), (Appearance{"light", "light", "#ffffff", "#f6f8fa", "#d8dee4"}));
}

}  // namespace
}  // namespace cadra::appearance
