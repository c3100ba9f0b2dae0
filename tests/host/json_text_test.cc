#include "host/bridge/json_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace cadra::host::bridge {
namespace {

using json = nlohmann::ordered_json;

// The fast parser must hand the commands exactly the value the reference
// parser gives, down to the kind of each number, since the argument decoder
// words its refusals by kind ("integer `-1`", "floating point `1.5`").
TEST(JsonText, SameValueAndKindsAsTheReferenceParser) {
  std::string long_text(22000, 'A');
  // A saved file's Base64 text, large enough for a parser of its own.
  std::string file_text((2u << 20) + 3, 'B');
  for (std::string text : {
           std::string(R"({"streamId":"s","data":")") + long_text + "\"}",
           std::string(R"({"name":"a.bin","data":")") + file_text + R"(","n":[1,-2,3.5]})",
           std::string(R"({"a":0,"c":-1,"d":18446744073709551615,"e":9223372036854775808,"f":1.5,"g":1e2})"),
           std::string(R"({"big":18446744073709551616,"small":-9223372036854775809})"),
           std::string(R"({"z":1,"a":2,"z":3})"),
           std::string(R"({"text":"\u00e9\ud83d\ude00\n\"","nested":{"list":[true,false,null,[],{}]}})"),
           std::string(R"([1,"two",3.0])"),
           std::string(R"("just a string")"),
           std::string("  7  "),
       }) {
    json expected = json::parse(text);
    auto parsed = parse_json_text(text);
    ASSERT_TRUE(parsed) << text.substr(0, 60);
    EXPECT_EQ(parsed->dump(), expected.dump()) << text.substr(0, 60);
    auto kinds = [](const json& value) {
      std::string out;
      std::function<void(const json&)> walk = [&](const json& v) {
        out += std::to_string(static_cast<int>(v.type()));
        if (v.is_structured()) {
          for (const auto& child : v) walk(child);
        }
      };
      walk(value);
      return out;
    };
    EXPECT_EQ(kinds(*parsed), kinds(expected)) << text.substr(0, 60);
  }
}

// The one difference: -0 comes out as an unsigned 0 where the reference
// gives a signed one. Both read as the integer 0 wherever they are used.
TEST(JsonText, NegativeZeroIsZero) {
  auto parsed = parse_json_text(R"({"n":-0})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["n"], json(0));
  EXPECT_EQ((*parsed)["n"].get<int64_t>(), 0);
}

TEST(JsonText, RefusesWhatTheReferenceParserRefuses) {
  for (std::string text : {std::string(""), std::string(R"({"huge":1e400})"), std::string("{"), std::string(R"({"a":1,})"), std::string("NaN"),
                           std::string("{\"a\":\"\xff\"}"), std::string("{} {}"), std::string("'x'")}) {
    EXPECT_FALSE(parse_json_text(text)) << text;
    EXPECT_TRUE(json::parse(text, nullptr, false).is_discarded()) << text;
  }
}

}  // namespace
}  // namespace cadra::host::bridge
