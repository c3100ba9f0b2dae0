/*
 * Checks the appearance reader on raw text through deserialize_appearance_text and on parsed JSON
 * through deserialize_appearance, using one shared table of cases. An object must give mode,
 * canvas, surface and strip as strings; preference may be left out and then reads as empty, and
 * other keys are skipped. An array must hold exactly five strings in field order. Further tests
 * fix the handling of duplicates, trailing text, the exact error messages and deep nesting.
 */
#include "appearance/appearance_reader.h"

#include <gtest/gtest.h>

namespace cadra::appearance {
namespace {

// The result expected for the valid cases. Its fields run mode, preference, canvas, surface,
// strip, the same order the five-element array uses.
const Appearance light{"light", "system", "#ffffff", "#f6f8fa", "#d8dee4"};

struct ReadCase {
  const char* name;
  const char* text;
  std::optional<Appearance> expected;  // none: reading fails
};

// Each row gives a case name, the input text, and either the expected appearance or nullopt when
// reading must fail.
const ReadCase read_cases[] = {
    {"object", R"({"mode":"light","preference":"system","canvas":"#ffffff","surface":"#f6f8fa","strip":"#d8dee4"})",
     light},
    {"keys in any order",
     R"({"strip":"#d8dee4","surface":"#f6f8fa","canvas":"#ffffff","preference":"system","mode":"light"})", light},
    {"escapes decoded",
     R"({"mode":"light","preference":"system","canvas":"\u0023ffffff","surface":"#f6f8fa","strip":"#d8dee4"})", light},
    {"other keys skipped whatever their values",
     R"({"x":{"mode":1,"y":[1,{"z":null}]},"mode":"light","preference":"system","canvas":"#ffffff","n":3.5,"surface":"#f6f8fa","strip":"#d8dee4","b":true})",
     light},
    {"missing preference reads as empty",
     R"({"mode":"light","canvas":"#ffffff","surface":"#f6f8fa","strip":"#d8dee4"})",
     Appearance{"light", "", "#ffffff", "#f6f8fa", "#d8dee4"}},
    {"array of five strings", R"(["light","system","#ffffff","#f6f8fa","#d8dee4"])", light},
    {"white space around", " \t\r\n[\"light\",\"system\",\"#ffffff\",\"#f6f8fa\",\"#d8dee4\"]\n\r\t ", light},
    {"missing mode", R"({"preference":"light","canvas":"#ffffff","surface":"#f6f8fa","strip":"#d8dee4"})",
     std::nullopt},
    {"missing strip", R"({"mode":"light","canvas":"#ffffff","surface":"#f6f8fa"})", std::nullopt},
    {"number as canvas", R"({"mode":"light","canvas":1,"surface":"#f6f8fa","strip":"#d8dee4"})", std::nullopt},
    {"null as preference",
     R"({"mode":"light","preference":null,"canvas":"#ffffff","surface":"#f6f8fa","strip":"#d8dee4"})", std::nullopt},
    {"object as surface", R"({"mode":"light","canvas":"#ffffff","surface":{},"strip":"#d8dee4"})", std::nullopt},
    {"four elements", R"(["light","system","#ffffff","#f6f8fa"])", std::nullopt},
    {"six elements", R"(["light","system","#ffffff","#f6f8fa","#d8dee4","#000000"])", std::nullopt},
    {"a number among the elements", R"(["light",1,"#ffffff","#f6f8fa","#d8dee4"])", std::nullopt},
    {"a nested array among the elements", R"(["light",[],"#ffffff","#f6f8fa","#d8dee4"])", std::nullopt},
    {"a string", R"("light")", std::nullopt},
    {"a number", "5", std::nullopt},
    {"null", "null", std::nullopt},
    {"empty text", "", std::nullopt},
};

TEST(DeserializeAppearanceText, FollowsTheReadingRules) {
  for (const ReadCase& c : read_cases) {
    auto read = deserialize_appearance_text(c.text);
    if (c.expected) {
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(read.ok()) << c.name;
    }
  }
}

TEST(DeserializeAppearance, ParsedValuesFollowTheSameRules) {
  for (const ReadCase& c : read_cases) {
    auto parsed = nlohmann::json::parse(c.text, nullptr, false);
    // nlohmann rejects some table inputs, such as the empty text, so those rows are skipped. Every
    // other row must succeed or fail exactly as the text reader does.
    if (parsed.is_discarded()) continue;
    auto read = deserialize_appearance(parsed);
    EXPECT_EQ(read.ok(), c.expected.has_value()) << c.name;
    if (read.ok() && c.expected) {
      EXPECT_EQ(*read, *c.expected) << c.name;
    }
  }
}

// Each value is a valid mode on its own, yet the whole read fails because the field is given
// twice; the check is on raw text.
TEST(DeserializeAppearanceText, AFieldGivenTwiceFailsTheWhole) {
  auto read = deserialize_appearance_text(
      R"({"mode":"dark","mode":"light","canvas":"#ffffff","surface":"#f6f8fa","strip":"#d8dee4"})");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "duplicate field `mode`");
}

// Duplicate detection covers only the named fields at the top level. The next test extends this to
// keys inside skipped values.
TEST(DeserializeAppearanceText, AnOtherKeyGivenTwiceIsSkippedLikeAnyOther) {
  EXPECT_TRUE(deserialize_appearance_text(
                  R"({"x":1,"x":2,"mode":"light","canvas":"#ffffff","surface":"#f6f8fa","strip":"#d8dee4"})")
                  .ok());
}

TEST(DeserializeAppearanceText, DuplicatesInsideSkippedValuesDoNotCount) {
  EXPECT_TRUE(
      deserialize_appearance_text(
          R"({"x":{"mode":"a","mode":"b"},"mode":"light","canvas":"#ffffff","surface":"#f6f8fa","strip":"#d8dee4"})")
          .ok());
}

// The value must be the whole input apart from surrounding white space. The form feed case shows a
// form feed does not count as white space, while the table shows space, tab, CR and LF do.
TEST(DeserializeAppearanceText, TextAfterTheValueFails) {
  EXPECT_FALSE(deserialize_appearance_text(R"(["light","system","#ffffff","#f6f8fa","#d8dee4"] x)").ok());
  EXPECT_FALSE(deserialize_appearance_text(R"(["light","system","#ffffff","#f6f8fa","#d8dee4"][])").ok());
  EXPECT_FALSE(deserialize_appearance_text("\f[\"light\",\"system\",\"#ffffff\",\"#f6f8fa\",\"#d8dee4\"]").ok());
}

// The length message is the same from both readers, as the four-element text and the six-element
// parsed array show.
TEST(DeserializeAppearanceText, FailuresNameTheFault) {
  EXPECT_EQ(deserialize_appearance_text(R"({"mode":"light","canvas":"#ffffff","surface":"#f6f8fa"})").error(),
            "missing field `strip`");
  EXPECT_EQ(
      deserialize_appearance_text(R"({"mode":true,"canvas":"#ffffff","surface":"#f6f8fa","strip":"#d8dee4"})").error(),
      "invalid type: boolean, expected a string");
  EXPECT_EQ(deserialize_appearance_text(R"(["light","system","#ffffff","#f6f8fa"])").error(),
            "invalid length 4, expected an array of five strings");
  EXPECT_EQ(deserialize_appearance(nlohmann::json::array({"a", "b", "c", "d", "e", "f"})).error(),
            "invalid length 6, expected an array of five strings");
}

// The input has 200000 nested brackets under an unknown key. The read must still succeed, so
// skipping a value cannot use stack in proportion to its depth.
TEST(DeserializeAppearanceText, DeeplyNestedSkippedValuesDoNotExhaustTheStack) {
  std::string deep = R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') +
                     R"(,"mode":"light","canvas":"#ffffff","surface":"#f6f8fa","strip":"#d8dee4"})";
  EXPECT_TRUE(deserialize_appearance_text(deep).ok());
}

}  // namespace
}  // namespace cadra::appearance
