#include "host/bridge/json_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "host/bridge/object_filler.h"
#include "support/std_hash_collisions.h"

namespace cadra::host::bridge {
namespace {

using json = nlohmann::ordered_json;

std::string kinds_of(const json& value) {
  std::string out;
  std::function<void(const json&)> walk = [&](const json& v) {
    out += std::to_string(static_cast<int>(v.type()));
    if (v.is_structured()) {
      for (const auto& child : v) walk(child);
    }
  };
  walk(value);
  return out;
}

// An object of `count` keys in which every third key comes back later with a
// new value, so that both the search of small objects and the index of large
// ones meet repeated keys.
std::string object_with_repeats(size_t count, std::string_view filler = "") {
  std::string text = "{";
  for (size_t at = 0; at < count; ++at) {
    text += "\"k" + std::to_string(at) + "\":" + std::to_string(at) + ",";
    if (at % 3 == 2) text += "\"k" + std::to_string(at - 2) + "\":[" + std::to_string(at) + "],";
  }
  text += "\"filler\":\"" + std::string(filler) + "\"}";
  return text;
}

// Both parsers must hand the commands exactly the value nlohmann's own parser
// gives, down to the kind of each number (the argument decoder words its
// refusals by kind) and the place and value of a repeated key.
TEST(JsonText, SameValueAndKindsAsTheReferenceParser) {
  std::string long_text(22000, 'A');
  // Over kDomParsedBytes: read by the event parser.
  std::string file_text(kDomParsedBytes + 3, 'B');
  std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  for (std::string text : {
           std::string(R"({"streamId":"s","data":")") + long_text + "\"}",
           std::string(R"({"name":"a.bin","data":")") + file_text + R"(","n":[1,-2,3.5,-0.0]})",
           std::string(R"({"a":0,"c":-1,"d":18446744073709551615,"e":9223372036854775808,"f":1.5,"g":1e2})"),
           std::string(R"({"big":18446744073709551616,"small":-9223372036854775809,"z":1,"z":2})"),
           std::string(R"({"z":1,"a":2,"z":3})"),
           std::string(R"({"z":{"a":1},"a":2,"z":{"b":[1,{"c":2,"c":3}]}})"),
           std::string(R"({"text":"\u00e9\ud83d\ude00\n\"","nested":{"list":[true,false,null,[],{}]}})"),
           std::string(R"([1,"two",3.0])"),
           std::string(R"("just a string")"),
           std::string("  7  "),
           object_with_repeats(40),
           object_with_repeats(40) + " ",  // a big integer sends the text to the event parser
           std::string("[") + object_with_repeats(40) + ",18446744073709551616]",
           object_with_repeats(2000, file_text),
           deepest,
           deepest + " " + std::string(kDomParsedBytes, ' '),
       }) {
    json expected = json::parse(text);
    auto parsed = parse_json_text(text);
    ASSERT_TRUE(parsed) << text.substr(0, 60) << " refused as " << int(parsed.refusal) << ", " << text.size() << " bytes";
    EXPECT_EQ(parsed.value->dump(), expected.dump()) << text.substr(0, 60);
    EXPECT_EQ(kinds_of(*parsed.value), kinds_of(expected)) << text.substr(0, 60);
  }
}

// Keys chosen to share one std::hash value, as a hostile page sends them to
// make each lookup walk all the earlier keys. The index spreads them as it
// does any keys, so each lookup compares with a handful (more than 16 comes
// about once in 10^11 runs), and either parser keeps the reference value with
// repeats among them.
TEST(JsonText, KeysChosenToShareOneStdHashStaySpread) {
  const auto keys = test::keys_sharing_one_std_hash(2000);
  ASSERT_EQ(std::hash<std::string_view>{}(keys.front()), std::hash<std::string_view>{}(keys.back()));

  json object = json::object();
  ObjectFiller filler(object);
  for (const std::string& key : keys) filler.slot(std::string(key)) = 1;
  EXPECT_EQ(object.size(), keys.size());
  EXPECT_LE(filler.longest_bucket_for_test(), 16u);

  std::string text = "{";
  for (size_t at = 0; at < keys.size(); ++at) {
    text += "\"" + keys[at] + "\":" + std::to_string(at) + ",";
    if (at % 3 == 2) text += "\"" + keys[at - 2] + "\":[" + std::to_string(at) + "],";
  }
  text.back() = '}';
  // The second goes to the event parser, as simdjson refuses the big integer.
  for (std::string whole : {text, "[" + text + ",18446744073709551616]"}) {
    auto parsed = parse_json_text(whole);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.value->dump(), json::parse(whole).dump());
  }
}

// The one difference: -0 comes out as an unsigned 0 where the reference
// gives a signed one, on either parser. Both read as the integer 0 wherever
// they are used.
TEST(JsonText, NegativeZeroIsZero) {
  for (std::string text : {std::string(R"({"n":-0})"), std::string(R"({"n":-0,"big":18446744073709551616})")}) {
    auto parsed = parse_json_text(text);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE((*parsed.value)["n"].is_number_unsigned()) << text;
    EXPECT_EQ((*parsed.value)["n"].get<int64_t>(), 0);
  }
}

TEST(JsonText, RefusesWhatTheReferenceParserRefuses) {
  std::string large_tail(kDomParsedBytes, ' ');
  for (std::string text : {std::string(""), std::string(R"({"huge":1e400})"), std::string("{"), std::string(R"({"a":1,})"),
                           std::string("NaN"), std::string("{\"a\":\"\xff\"}"), std::string("{} {}"), std::string("'x'"),
                           std::string("[1,2") + large_tail, std::string("[1,2]") + large_tail + "x"}) {
    auto parsed = parse_json_text(text);
    EXPECT_FALSE(parsed) << text.substr(0, 60);
    EXPECT_EQ(parsed.refusal, JsonRefusal::not_json);
    EXPECT_TRUE(json::parse(text, nullptr, false).is_discarded()) << text.substr(0, 60);
  }
}

// Every value counts, whichever parser reads the text: containers, keys'
// values and the top-level value alike.
TEST(JsonText, RefusesMoreValuesThanAllowed) {
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  struct Case {
    std::string text;
    size_t values;
  };
  for (const Case& one : {Case{"[[],[],{}]", 4}, Case{R"({"a":1,"b":[true]})", 4}, Case{"7", 1},
                          Case{"[18446744073709551616,1]", 3}, Case{deep, 1000}}) {
    EXPECT_TRUE(parse_json_text(one.text, one.values)) << one.text.substr(0, 40);
    auto refused = parse_json_text(one.text, one.values - 1);
    EXPECT_FALSE(refused) << one.text.substr(0, 40);
    EXPECT_EQ(refused.refusal, JsonRefusal::too_many_values) << one.text.substr(0, 40);
  }
  EXPECT_EQ(refusal_text("c", JsonRefusal::too_many_values), "Command c received a payload of more than 1048576 values");
  EXPECT_EQ(refusal_text("c", JsonRefusal::too_deep), "Command c received a payload nested deeper than 1024 levels");
  EXPECT_EQ(refusal_text("c", JsonRefusal::not_json), "Command c received a payload that is not JSON");
}

// A value nested a hundred thousand levels deep would overflow the stack of
// the thread that copies or answers it: nesting past the limit is refused,
// by either reader, and an object counts as an array does.
TEST(JsonText, RefusesNestingDeeperThanAllowed) {
  for (std::string tail : {std::string(), std::string(kDomParsedBytes, ' ')}) {
    for (std::string text : {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
                             "[" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "]",
                             std::string(100000, '['),
                             "{\"a\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}"}) {
      auto parsed = parse_json_text(text + tail);
      EXPECT_FALSE(parsed) << text.size() << " " << tail.size();
      EXPECT_EQ(parsed.refusal, JsonRefusal::too_deep) << text.size() << " " << tail.size();
    }
  }
}

}  // namespace
}  // namespace cadra::host::bridge
