/*
 * Tests setup_app, which reads the stored appearance file from a folder into a host::StateStore,
 * applies it to the host, and installs the caption and strip on window main through AppSetupHooks.
 * Most tests use the AppearanceFixture's setup(); its host, store, folder, write_file and
 * read_file are seen here only through their use. Others call setup_app directly with a fresh
 * StateStore and hooks that do nothing, so one file can be read several times. The checks cover
 * which file contents are accepted, that setup leaves the file as it found it, how a "system"
 * preference takes the desktop theme, and the order of installs.
 */
#include "appearance/apply_appearance.h"
#include "appearance/stored_appearance.h"
#include "appearance_fixture.h"
#include "caption/caption_colors.h"

namespace cadra::appearance {
namespace {

using SetupApp = AppearanceFixture;

// Fields go in the order mode, preference, canvas, surface, strip, the same order the array form
// of the file uses below; every light file in these tests should read as this value.
const Appearance light{"light", "light", "#ffffff", "#f6f8fa", "#d8dee4"};

// With no file the store holds DEFAULT_APPEARANCE and reading does not create the folder; the main
// window's background is still painted with the colour below.
TEST_F(SetupApp, WithoutAFileStartsDarkAndCreatesNoFile) {
  ASSERT_TRUE(setup().ok());
  EXPECT_EQ(current_appearance(store), DEFAULT_APPEARANCE);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(host.with_window("main", [](auto& w) { return w.background; }), (host::Rgba{0x16, 0x1b, 0x22, 255}));
}

TEST_F(SetupApp, LoadsAFileAndGivesAnEmptyPreferenceTheMode) {
  // Three spellings of one appearance: with no preference key, with an empty preference, and as a
  // five-element array; the first two must take "light" from the mode.
  for (const char* text :
       {R"({"mode":"light","canvas":"#ffffff","surface":"#f6f8fa","strip":"#d8dee4"})",
        R"({"mode":"light","preference":"","canvas":"#ffffff","surface":"#f6f8fa","strip":"#d8dee4"})",
        R"(["light","light","#ffffff","#f6f8fa","#d8dee4"])"}) {
    // A fresh store per case, since setup_app fills the store it is given.
    host::StateStore fresh;
    write_file(text);
    // Hooks that install nothing and report success, so only the reading is under test.
    ASSERT_TRUE(setup_app(host, fresh, folder, {[](auto&) {}, [](auto&, auto&) { return Result<void>(); }}).ok());
    EXPECT_EQ(current_appearance(fresh), light) << text;
  }
}

TEST_F(SetupApp, UpperCaseDigitsAreValid) {
  // Upper-case hex digits are accepted and kept as written, not folded to lower case.
  write_file(R"({"mode":"light","preference":"light","canvas":"#FFFFFF","surface":"#F6F8FA","strip":"#D8DEE4"})");
  ASSERT_TRUE(setup().ok());
  EXPECT_EQ(current_appearance(store).surface, "#F6F8FA");
}

// A damaged or foreign file must not stop the program, and must be left for
// the user to inspect: it is only ever replaced by a change of appearance.
TEST_F(SetupApp, AnUnusableFileGivesTheDefaultAndIsLeftAsItWas) {
  // In turn: a three-digit colour, a colour without its hash, seven digits, a duplicated key, a
  // number where a colour goes, an array one element short, text cut off mid-string, and bytes
  // that are not JSON.
  const char* unusable[] = {
      R"({"mode":"light","preference":"light","canvas":"#fff","surface":"#f6f8fa","strip":"#d8dee4"})",
      R"({"mode":"light","preference":"light","canvas":"ffffff","surface":"#f6f8fa","strip":"#d8dee4"})",
      R"({"mode":"light","preference":"light","canvas":"#fffffff","surface":"#f6f8fa","strip":"#d8dee4"})",
      R"({"mode":"light","mode":"light","canvas":"#ffffff","surface":"#f6f8fa","strip":"#d8dee4"})",
      R"({"mode":"light","canvas":5,"surface":"#f6f8fa","strip":"#d8dee4"})",
      R"(["light","light","#ffffff","#f6f8fa"])",
      "{\"mode\":\"li",
      "\xff\xfe garbage",
  };
  for (const char* text : unusable) {
    host::StateStore fresh;
    write_file(text);
    ASSERT_TRUE(setup_app(host, fresh, folder, {[](auto&) {}, [](auto&, auto&) { return Result<void>(); }}).ok());
    EXPECT_EQ(current_appearance(fresh), DEFAULT_APPEARANCE) << text;
    // Compared with the exact text written, so even a rewrite that stored the same appearance
    // would fail here.
    EXPECT_EQ(read_file(), text);
  }
}

TEST_F(SetupApp, NoFolderGivesTheDefault) {
  // Having no folder at all is not an error; the store still gets the default.
  ASSERT_TRUE(setup_app(host, store, std::nullopt, {[](auto&) {}, [](auto&, auto&) { return Result<void>(); }}).ok());
  EXPECT_EQ(current_appearance(store), DEFAULT_APPEARANCE);
}

TEST_F(SetupApp, SystemPreferenceTakesTheSystemThemeInMemoryOnly) {
  const std::string text =
      R"({"mode":"dark","preference":"system","canvas":"#0d1117","surface":"#161b22","strip":"#010409"})";
  write_file(text);
  // The desktop reports a light theme while the file holds dark colours with the "system"
  // preference.
  host.with_window("main", [](auto& w) { w.system_theme = host::Theme::light; });
  ASSERT_TRUE(setup().ok());
  // Mode and colours become the light ones while the preference stays "system"; the file keeps its
  // dark colours.
  EXPECT_EQ(current_appearance(store), (Appearance{"light", "system", "#ffffff", "#f6f8fa", "#d8dee4"}));
  EXPECT_EQ(read_file(), text);
  EXPECT_EQ(host.app_theme(), std::nullopt);  // the application follows the system
}

TEST_F(SetupApp, SystemPreferenceKeepsItsColoursWhenTheSystemAgreesOrIsUnknown) {
  // Colours that no other appearance here uses, so a kept colour can be told from a replaced one.
  const Appearance custom{"dark", "system", "#000000", "#111111", "#222222"};
  std::string text;
  serialize_appearance(custom, text);
  write_file(text);
  // First with the desktop theme unknown, then with it agreeing with the dark mode; neither may
  // change the colours.
  host.with_window("main", [](auto& w) { w.system_theme = std::nullopt; });
  ASSERT_TRUE(setup().ok());
  EXPECT_EQ(current_appearance(store), custom);

  host::StateStore agreeing;
  host.with_window("main", [](auto& w) { w.system_theme = host::Theme::dark; });
  ASSERT_TRUE(setup_app(host, agreeing, folder, {[](auto&) {}, [](auto&, auto&) { return Result<void>(); }}).ok());
  EXPECT_EQ(current_appearance(agreeing), custom);
}

TEST_F(SetupApp, AppliesTheAppearanceThenInstallsCaptionAndStripOnMain) {
  write_file(R"(["light","light","#ffffff","#f6f8fa","#d8dee4"])");
  ASSERT_TRUE(setup().ok());
  // The caption is installed before the strip, both on window main; the strip's second argument is
  // main as well.
  EXPECT_EQ(installed, (std::vector<std::string>{"caption main", "strip main main"}));
  EXPECT_EQ(host.app_theme(), host::Theme::light);
  EXPECT_EQ(host.with_window("main", [](auto& w) { return w.theme; }), host::Theme::light);
  // The web view is filled with the surface colour, #f6f8fa.
  EXPECT_EQ(host.with_webview("main", [](auto& v) { return v.background; }), (host::Rgba{0xf6, 0xf8, 0xfa, 255}));
  // The shared caption colours record is set from the same appearance.
  EXPECT_EQ(caption::caption_colors(), caption_colors_for(light));
}

TEST_F(SetupApp, WithoutMainThereIsNoCaptionAndNoStrip) {
  // A host whose only window is not main.
  testing::FakeHost other;
  other.add_window("peek-1");
  AppSetupHooks hooks{[this](const std::string& w) { installed.push_back(w); },
                      [this](const std::string& w, const std::string&) {
                        installed.push_back(w);
                        return Result<void>();
                      }};
  ASSERT_TRUE(setup_app(other, store, folder, hooks).ok());
  EXPECT_TRUE(installed.empty());
  // Nothing was installed and setup still succeeded, giving the default since this test wrote no
  // file.
  EXPECT_EQ(current_appearance(store), DEFAULT_APPEARANCE);
}

TEST_F(SetupApp, AFailingStripFailsTheSetup) {
  // setup's argument is what the strip hook returns; its error text must reach the caller
  // unchanged.
  auto result = setup(error("web view failed"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "web view failed");
}

TEST(StoredAppearanceRead, ReadingBeforeSetupIsAFatalStop) {
  host::StateStore empty;
  // Reading a store that setup never filled aborts with a message naming StoredAppearance.
  EXPECT_DEATH(current_appearance(empty), "StoredAppearance");
}

}  // namespace
}  // namespace cadra::appearance
