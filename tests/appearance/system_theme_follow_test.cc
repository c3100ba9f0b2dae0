#include "appearance/appearance_set.h"
#include "appearance/apply_appearance.h"
#include "appearance/stored_appearance.h"
#include "appearance_fixture.h"
#include "caption/caption_colors.h"

namespace cadra::appearance {
namespace {

const Appearance dark_system{"dark", "system", "#0d1117", "#161b22", "#010409"};
const Appearance light_system{"light", "system", "#ffffff", "#f6f8fa", "#d8dee4"};

class SystemThemeFollow : public AppearanceFixture {
 protected:
  void start_with(const Appearance& appearance) {
    std::string text;
    serialize_appearance(appearance, text);
    write_file(text);
    ASSERT_TRUE(setup().ok());
  }

  size_t theme_events() {
    size_t count = 0;
    for (auto& event : host.emitted()) count += event.event == "cadra-theme";
    return count;
  }
};

// The desktop switched from dark to light while the program runs: with
// "system" chosen, the appearance follows at once, in memory only.
TEST_F(SystemThemeFollow, SystemPreferenceFollowsEachSwitch) {
  start_with(dark_system);
  const std::string file = read_file();

  host.switch_system_theme(host::Theme::light);
  EXPECT_EQ(current_appearance(store), light_system);
  EXPECT_EQ(host.with_window("main", [](auto& w) { return w.background; }), (host::Rgba{0xf6, 0xf8, 0xfa, 255}));
  EXPECT_EQ(caption::caption_colors(), caption_colors_for(light_system));
  EXPECT_EQ(host.app_theme(), std::nullopt);
  ASSERT_EQ(theme_events(), 1u);
  EXPECT_EQ(host.emitted().back().payload, "system");

  host.switch_system_theme(host::Theme::dark);
  EXPECT_EQ(current_appearance(store), dark_system);
  EXPECT_EQ(caption::caption_colors(), caption_colors_for(dark_system));
  EXPECT_EQ(theme_events(), 2u);

  // A switch that changes nothing the appearance shows announces nothing.
  host.switch_system_theme(host::Theme::dark);
  host.switch_system_theme(std::nullopt);
  EXPECT_EQ(current_appearance(store), dark_system);
  EXPECT_EQ(theme_events(), 2u);
  EXPECT_EQ(read_file(), file);
}

TEST_F(SystemThemeFollow, ChosenThemesIgnoreTheDesktop) {
  for (const Appearance& chosen : {DEFAULT_APPEARANCE, Appearance{"light", "light", "#ffffff", "#f6f8fa", "#d8dee4"}}) {
    // Each case has its own host and store: the host keeps its listeners.
    testing::FakeHost desktop;
    desktop.add_window("main");
    host::StateStore fresh;
    std::string text;
    serialize_appearance(chosen, text);
    write_file(text);
    ASSERT_TRUE(setup_app(desktop, fresh, folder, {[](auto&) {}, [](auto&, auto&) { return Result<void>(); }}).ok());
    const auto background = desktop.with_window("main", [](auto& w) { return w.background; });
    const auto app_theme = desktop.app_theme();

    desktop.switch_system_theme(chosen.mode == "dark" ? host::Theme::light : host::Theme::dark);
    EXPECT_EQ(current_appearance(fresh), chosen);
    EXPECT_EQ(desktop.with_window("main", [](auto& w) { return w.background; }), background);
    EXPECT_EQ(desktop.app_theme(), app_theme);
    EXPECT_TRUE(desktop.emitted().empty());
  }
}

// A page chose "dark" after the last switch; a later switch must not undo it.
TEST_F(SystemThemeFollow, APageChoiceEndsTheFollowing) {
  start_with(dark_system);
  ASSERT_TRUE(appearance_set(host, store, DEFAULT_APPEARANCE).ok());
  host.switch_system_theme(host::Theme::light);
  EXPECT_EQ(current_appearance(store), DEFAULT_APPEARANCE);
}

}  // namespace
}  // namespace cadra::appearance
