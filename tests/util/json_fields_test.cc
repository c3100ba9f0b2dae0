/*
 * Checks find_json_string_members against nlohmann::json. It must accept exactly the texts the
 * parser accepts. For each key in kKeys it must report the last top-level member as absent, as a
 * string or as another value. A string member's raw text is a view into the input and is unescaped
 * only when escaped is set.
 */
#include "util/json_fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cadra {
namespace {

// Results come back in this order: index 0 for name, index 1 for data.
constexpr std::string_view kKeys[] = {"name", "data"};

// Texts at the edges of the grammar: each must be JSON exactly when
// nlohmann::json says so, since a large save is read here and a small one
// is parsed there.
TEST(JsonFields, AcceptsExactlyWhatTheJsonParserAccepts) {
  // The texts include a byte order mark, both whole and cut short, and numbers out of double
  // range. They also include lone surrogates, bad UTF-8, text after the value, comments, embedded
  // NUL bytes and 100000 open brackets.
  const std::string texts[] = {
      "{}", "[]", " {\"a\" : [1, 2.5e-3, -0, true, false, null, {}]} \n", "\"x\"", "0", "-1.5E+2",
      "\xEF\xBB\xBF{}", "\xEF\xBB{}", "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "01", "1.",
      ".5", "-", "1e", "1e+", "+1", "tru", "nulll", "1e400", "-1e400", "1e-400", std::string(400, '9'),
      "[" + std::string(400, '9') + "]", "\"\\u00e9\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\"",
      "\"\\ud83dx\"", "\"\\x\"", "\"\\u12G4\"", "\"a\tb\"", "\"\x7f\"", "\"\xC3\xA9\"", "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"unterminated", "{\"a\":\"b\"} x",
      "[[[[[[]]]]]]", "[[[]]", "// c\n{}", "{\"a\":1}{}", std::string("\"a\0b\"", 5), std::string("40\0 x", 5), std::string("[1\0]", 4),
      std::string("\0", 1), std::string(100000, '[')};
  for (const std::string& text : texts) {
    // With no callback and exceptions off, a parse error yields a discarded value instead of a
    // throw.
    const bool json = !nlohmann::ordered_json::parse(text, nullptr, false).is_discarded();
    EXPECT_EQ(find_json_string_members(text, kKeys).has_value(), json) << text.substr(0, 60);
  }
}

TEST(JsonFields, FindsTheLastTopLevelMemberOfEachKey) {
  struct Case {
    std::string text;
    JsonStringMember::Kind name;
    std::string name_value;
    JsonStringMember::Kind data;
    std::string data_value;
  };
  using Kind = JsonStringMember::Kind;
  const Case cases[] = {
      {R"({"name":"a.bin","mime":"x","data":"AAEC"})", Kind::string, "a.bin", Kind::string, "AAEC"},
      {R"({"data":"old","name":"n","data":"new"})", Kind::string, "n", Kind::string, "new"},
      {R"({"n\u0061me":"gr\u00f6\u00dfe \n","da\/ta":"x"})", Kind::string, "gr\u00f6\u00dfe \n", Kind::absent, ""},
      {R"({"name":1,"data":{"name":"inner","data":"inner"}})", Kind::other, "", Kind::other, ""},
      {R"({"x":[{"name":"deep"}],"data":null})", Kind::absent, "", Kind::other, ""},
      {R"(["name","data"])", Kind::absent, "", Kind::absent, ""},
      {R"({"name":"\ud83d\ude00","data":""})", Kind::string, "\U0001F600", Kind::string, ""},
  };
  for (const Case& c : cases) {
    auto members = find_json_string_members(c.text, kKeys);
    ASSERT_TRUE(members) << c.text;
    auto value = [](const JsonStringMember& member) {
      return member.escaped ? unescape_json_string(member.raw) : std::string(member.raw);
    };
    EXPECT_EQ((*members)[0].kind, c.name) << c.text;
    EXPECT_EQ((*members)[1].kind, c.data) << c.text;
    if (c.name == Kind::string) {
      EXPECT_EQ(value((*members)[0]), c.name_value) << c.text;
    }
    if (c.data == Kind::string) {
      EXPECT_EQ(value((*members)[1]), c.data_value) << c.text;
    }
  }
  // A member without escapes is the text itself, not a copy.
  const std::string text = R"({"data":"QUJD"})";
  auto members = find_json_string_members(text, kKeys);
  ASSERT_TRUE(members);
  EXPECT_FALSE((*members)[1].escaped);
  // The prefix {"data":" is 9 characters long, so the value starts at offset 9 of the input.
  EXPECT_EQ((*members)[1].raw.data(), text.data() + 9);
}

}  // namespace
}  // namespace cadra
