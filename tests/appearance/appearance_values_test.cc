/*
 * Checks the functions that validate an appearance, map a preference to a host theme, turn a
 * colour field into RGBA, serialize an appearance and build the theme script. with() copies
 * DEFAULT_APPEARANCE and swaps one field through a member pointer, so each invalid case differs
 * from a valid appearance in that field alone.
 */
#include <gtest/gtest.h>

#include "appearance/appearance.h"
#include "appearance/appearance_reader.h"

namespace cadra::appearance {
namespace {

Appearance with(std::string Appearance::*field, std::string value) {
  Appearance appearance = DEFAULT_APPEARANCE;
  appearance.*field = std::move(value);
  return appearance;
}

TEST(ValidateAppearance, AcceptsOnlyTheAllowedWordsAndSixDigitColours) {
  EXPECT_TRUE(validate_appearance(DEFAULT_APPEARANCE));
  // Hex digits are accepted in either letter case.
  EXPECT_TRUE(validate_appearance({"light", "system", "#FFFFFF", "#F6f8Fa", "#d8dee4"}));
  struct Case {
    std::string Appearance::*field;
    const char* value;
  } invalid[] = {
      {&Appearance::mode, "Dark"},     {&Appearance::mode, "system"},     {&Appearance::mode, ""},
      {&Appearance::preference, ""},   {&Appearance::preference, "auto"}, {&Appearance::preference, "light "},
      {&Appearance::canvas, "#fff"},   {&Appearance::surface, "161b22"},  {&Appearance::strip, "#0104091"},
      {&Appearance::strip, "#01040g"}, {&Appearance::canvas, "#+12345"},  {&Appearance::surface, ""}};
  // Mode takes only lower-case words and not "system". Preference must be an allowed word with no
  // padding. Colours must be '#' followed by exactly six hex digits.
  for (const Case& c : invalid) EXPECT_FALSE(validate_appearance(with(c.field, c.value))) << c.value;
}

TEST(ThemeForPreference, SystemFollowsTheSystemAndAnythingUnknownIsDark) {
  EXPECT_EQ(theme_for_preference("light"), host::Theme::light);
  EXPECT_EQ(theme_for_preference("dark"), host::Theme::dark);
  EXPECT_EQ(theme_for_preference("system"), std::nullopt);
  // Matching is case-sensitive, so "Light" is unknown and gives dark.
  EXPECT_EQ(theme_for_preference("Light"), host::Theme::dark);
}

TEST(AppearanceColor, ReadsTheStripOrSurfaceAsOpaqueRgba) {
  Appearance appearance{"light", "light", "#ffffff", "#F6F8FA", "#d8dee4"};
  // false picks the surface and true the strip; alpha is 255 in both.
  EXPECT_EQ(appearance_color(appearance, false), (host::Rgba{0xf6, 0xf8, 0xfa, 255}));
  EXPECT_EQ(appearance_color(appearance, true), (host::Rgba{0xd8, 0xde, 0xe4, 255}));
}

TEST(AppearanceColor, AColourThatDoesNotParseFallsBackToTheDarkSurface) {
  const host::Rgba fallback{0x16, 0x1b, 0x22, 255};
  // An empty value, a bare '#', non-hex digits and an overlong value each give the default surface
  // colour, #161b22, opaque.
  for (const char* bad : {"", "#", "#zzzzzz", "#123456789"})
    EXPECT_EQ(appearance_color(with(&Appearance::surface, bad), false), fallback) << bad;
}

TEST(SerializeAppearance, WritesTheCompactObjectInFieldOrder) {
  // serialize_appearance appends to out, shown by the leading x kept; substr(1) drops it before
  // reading the output back.
  std::string out = "x";
  serialize_appearance(DEFAULT_APPEARANCE, out);
  EXPECT_EQ(out, R"(x{"mode":"dark","preference":"dark","canvas":"#0d1117","surface":"#161b22","strip":"#010409"})");
  auto read = deserialize_appearance_text(out.substr(1));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, DEFAULT_APPEARANCE);
}

TEST(NativeThemeScript, SetsTheGlobalToTheQuotedPreference) {
  // The preference is wrapped in double quotes as a string literal assigned to the global.
  EXPECT_EQ(native_theme_script(with(&Appearance::preference, "system")),
            R"(window.__CADRA_NATIVE_THEME__ = "system";)");
  // Only validated values are ever stored; the quoting still holds for others.
  EXPECT_EQ(native_theme_script(with(&Appearance::preference, "\";alert(1)//")),
            R"(window.__CADRA_NATIVE_THEME__ = "\";alert(1)//";)");
}

}  // namespace
}  // namespace cadra::appearance
