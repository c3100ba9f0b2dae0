/*
 * Table-driven tests of ArgumentDecoder: each Case gives a reading kind, a JSON payload, and
 * either the expected value or the full rejection text. read() turns the typed result of every
 * kind into JSON, so one parameterized test checks them all. Two further tests check that a bytes
 * payload is refused for each kind with command and key named, and that read_with lets a caller's
 * ValueReader accept or refuse a value, its message wrapped with the key and the command.
 */
#include "app/argument_decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace cadra::app {
namespace {

using json = nlohmann::ordered_json;

// One enumerator per reading method of the decoder that read() can call.
enum class Kind { text, optional_text, optional_flag, port, unsigned64, signed32, number, any };

// Reads one key of one kind and gives the value back as JSON, so that every
// kind fits one table.
Result<json> read(Kind kind, const CallPayload& payload, std::string_view key = "k") {
  // The command name is fixed as "cmd", which the expected texts built by invalid() and kMissing
  // rely on.
  ArgumentDecoder decoder("cmd", payload);
  // Generic so it takes a Result of any value type: the error text passes through unchanged and
  // the value goes through json's constructor, so a port becomes a JSON integer and a number a
  // JSON float.
  auto as_json = [](auto result) -> Result<json> {
    if (!result) return error(result.error());
    return json(*result);
  };
  switch (kind) {
    case Kind::text:
      return as_json(decoder.text(key));
    case Kind::optional_text: {
      // optional_text yields a Result holding an optional; an empty optional is mapped to JSON
      // null, so the table writes a missing key and a null key alike as "null".
      auto value = decoder.optional_text(key);
      if (!value) return error(value.error());
      return *value ? json(**value) : json(nullptr);
    }
    case Kind::optional_flag:
      return as_json(decoder.optional_flag(key));
    case Kind::port:
      return as_json(decoder.port(key));
    case Kind::unsigned64:
      return as_json(decoder.unsigned64(key));
    case Kind::signed32:
      return as_json(decoder.signed32(key));
    case Kind::number:
      return as_json(decoder.number(key));
    case Kind::any:
      // any already gives a Result<json>, so it is returned as it is.
      return decoder.any(key);
  }
  // Reached only for a Kind value outside the enumerators, since the switch covers each of them.
  return error("unreachable");
}

struct Case {
  Kind kind;
  std::string payload;  // JSON text
  // The value read, as JSON text; or, when `failure` is set, the whole
  // rejection text.
  std::string value;
  // Selects which half of the test body applies and how `value` is read.
  bool failure = false;
};

// Lets gtest print a failing Case as its kind number and payload instead of raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << "kind " << static_cast<int>(c.kind) << " " << c.payload; }

// The prefix the decoder puts before a type or range problem for key k of command cmd.
std::string invalid(std::string message) { return "invalid args `k` for command `cmd`: " + message; }

// A missing key has its own text without the "invalid args" prefix; a payload that is not an
// object gives it too.
const std::string kMissing = "command cmd missing required key k";

class ArgumentDecoderKinds : public ::testing::TestWithParam<Case> {};

TEST_P(ArgumentDecoderKinds, ReadsTheValueOrNamesKeyCommandAndProblem) {
  const Case& c = GetParam();
  // The parsed JSON becomes the JSON alternative of CallPayload.
  auto result = read(c.kind, json::parse(c.payload));
  if (c.failure) {
    // On an unexpected success the value read is dumped to show what was accepted.
    ASSERT_FALSE(result.ok()) << result->dump();
    EXPECT_EQ(result.error(), c.value);
  } else {
    ASSERT_TRUE(result.ok()) << result.error();
    // Values are compared as parsed JSON rather than as text, so spacing and key order in the
    // expected text do not matter.
    EXPECT_EQ(*result, json::parse(c.value));
  }
}

// Key matching is exact ("K" is not "k") and other keys are ignored. For unsigned64, 1.0 is
// refused because the parser keeps it as floating point, and 18446744073709551616 overflows to a
// double; number turns the integer 18446744073709551615 into 1.8446744073709552e+19.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentDecoderKinds,
    ::testing::Values(
        // text
        Case{Kind::text, R"({"k":"abc","other":1})", R"("abc")"}, Case{Kind::text, R"({"k":""})", R"("")"},
        Case{Kind::text, R"({"k":null})", invalid("invalid type: null, expected a string"), true},
        Case{Kind::text, R"({"k":5})", invalid("invalid type: integer `5`, expected a string"), true},
        Case{Kind::text, R"({"k":true})", invalid("invalid type: boolean `true`, expected a string"), true},
        Case{Kind::text, R"({"k":["a"]})", invalid("invalid type: sequence, expected a string"), true},
        Case{Kind::text, R"({"k":{"a":1}})", invalid("invalid type: map, expected a string"), true},
        Case{Kind::text, R"({})", kMissing, true}, Case{Kind::text, R"({"K":"abc"})", kMissing, true},
        // optional text
        Case{Kind::optional_text, R"({})", "null"}, Case{Kind::optional_text, R"({"k":null})", "null"},
        Case{Kind::optional_text, R"({"k":"x"})", R"("x")"},
        Case{Kind::optional_text, R"({"k":1})", invalid("invalid type: integer `1`, expected a string"), true},
        // optional flag
        Case{Kind::optional_flag, R"({})", "false"}, Case{Kind::optional_flag, R"({"k":null})", "false"},
        Case{Kind::optional_flag, R"({"k":true})", "true"}, Case{Kind::optional_flag, R"({"k":false})", "false"},
        Case{Kind::optional_flag, R"({"k":1})", invalid("invalid type: integer `1`, expected a boolean"), true},
        Case{Kind::optional_flag, R"({"k":"true"})", invalid(R"(invalid type: string "true", expected a boolean)"),
             true},
        // port number
        Case{Kind::port, R"({"k":0})", "0"}, Case{Kind::port, R"({"k":65535})", "65535"},
        Case{Kind::port, R"({"k":65536})",
             invalid("invalid value: integer `65536`, expected a port number from 0 to 65535"), true},
        Case{Kind::port, R"({"k":-1})", invalid("invalid value: integer `-1`, expected a port number from 0 to 65535"),
             true},
        Case{Kind::port, R"({"k":80.5})",
             invalid("invalid type: floating point `80.5`, expected a port number from 0 to 65535"), true},
        Case{Kind::port, R"({"k":"80"})",
             invalid(R"(invalid type: string "80", expected a port number from 0 to 65535)"), true},
        Case{Kind::port, R"({"k":null})", invalid("invalid type: null, expected a port number from 0 to 65535"), true},
        Case{Kind::port, R"({})", kMissing, true},
        // unsigned 64-bit integer
        Case{Kind::unsigned64, R"({"k":0})", "0"},
        Case{Kind::unsigned64, R"({"k":18446744073709551615})", "18446744073709551615"},
        Case{Kind::unsigned64, R"({"k":-1})",
             invalid("invalid value: integer `-1`, expected an unsigned 64-bit integer"), true},
        Case{Kind::unsigned64, R"({"k":1.5})",
             invalid("invalid type: floating point `1.5`, expected an unsigned 64-bit integer"), true},
        Case{Kind::unsigned64, R"({"k":1.0})",
             invalid("invalid type: floating point `1.0`, expected an unsigned 64-bit integer"), true},
        // One past the largest unsigned 64-bit value only fits a floating point number.
        Case{Kind::unsigned64, R"({"k":18446744073709551616})",
             invalid("invalid type: floating point `1.8446744073709552e+19`, expected an unsigned 64-bit integer"),
             true},
        // 32-bit signed integer
        Case{Kind::signed32, R"({"k":-1})", "-1"}, Case{Kind::signed32, R"({"k":-2147483648})", "-2147483648"},
        Case{Kind::signed32, R"({"k":2147483647})", "2147483647"},
        Case{Kind::signed32, R"({"k":2147483648})",
             invalid("invalid value: integer `2147483648`, expected a 32-bit signed integer"), true},
        Case{Kind::signed32, R"({"k":-2147483649})",
             invalid("invalid value: integer `-2147483649`, expected a 32-bit signed integer"), true},
        Case{Kind::signed32, R"({"k":"1"})", invalid(R"(invalid type: string "1", expected a 32-bit signed integer)"),
             true},
        // number
        Case{Kind::number, R"({"k":1.25})", "1.25"}, Case{Kind::number, R"({"k":-3})", "-3.0"},
        Case{Kind::number, R"({"k":18446744073709551615})", "1.8446744073709552e+19"},
        Case{Kind::number, R"({"k":"1.25"})", invalid(R"(invalid type: string "1.25", expected a number)"), true},
        Case{Kind::number, R"({"k":null})", invalid("invalid type: null, expected a number"), true},
        Case{Kind::number, R"({})", kMissing, true},
        // any JSON value
        Case{Kind::any, R"({"k":null})", "null"}, Case{Kind::any, R"({"k":{"a":[1,"b"]}})", R"({"a":[1,"b"]})"},
        Case{Kind::any, R"({})", kMissing, true},
        // A payload that is not an object holds no keys.
        Case{Kind::text, R"(["k"])", kMissing, true}, Case{Kind::optional_text, R"(null)", "null"},
        Case{Kind::any, R"("k")", kMissing, true}));

TEST(ArgumentDecoder, BytesPayloadNamesCommandAndKeyForEveryKind) {
  const uint8_t bytes[] = {1, 2, 3};
  // A raw body with a header map; only the fact that it carries bytes instead of JSON matters
  // here.
  CallPayload payload = RawBody{ByteBuffer::copy_of(bytes), {{"x-seq", "0"}}};
  for (Kind kind :
       {Kind::text, Kind::optional_text, Kind::optional_flag, Kind::port, Kind::unsigned64, Kind::signed32,
        Kind::number, Kind::any}) {
    // The key is "streamId", so the expected text shows that the key passed in, not a fixed one,
    // is named.
    auto result = read(kind, payload, "streamId");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "command cmd expected a value for key streamId but the call carried a bytes payload");
  }
}

TEST(ArgumentDecoder, ReaderDecidesARecordKindAndItsMessageIsCarried) {
  // Accepts only objects; a default-built Result<void> means success.
  ValueReader objects_only = [](const json& value) -> Result<void> {
    if (!value.is_object()) return error("expected an appearance object");
    return {};
  };
  CallPayload good = json{{"appearance", {{"mode", "dark"}}}};
  CallPayload bad = json{{"appearance", 3}};
  ArgumentDecoder decoder_good("appearance_set", good);
  ArgumentDecoder decoder_bad("appearance_set", bad);

  // On acceptance read_with gives back the value under the key itself, not a wrapper.
  auto read_good = decoder_good.read_with("appearance", objects_only);
  ASSERT_TRUE(read_good.ok());
  EXPECT_EQ(*read_good, (json{{"mode", "dark"}}));

  auto read_bad = decoder_bad.read_with("appearance", objects_only);
  ASSERT_FALSE(read_bad.ok());
  // The reader's own message gets the same "invalid args" prefix as the built-in kinds.
  EXPECT_EQ(read_bad.error(), "invalid args `appearance` for command `appearance_set`: expected an appearance object");

  // A missing key gives the standard missing-key text, not the reader's message.
  EXPECT_EQ(decoder_bad.read_with("missing", objects_only).error(),
            "command appearance_set missing required key missing");
}

}  // namespace
}  // namespace cadra::app
