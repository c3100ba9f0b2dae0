/*
 * Reads named arguments from a call's JSON payload. Every accessor first looks the key up through
 * find, or through require when the key must be present, and then checks the value's JSON type or
 * range. Type and range failures are wrapped by wrong_kind, so a message reads like "invalid args
 * `n` for command `c`: invalid type: string "x", expected a number". A bytes payload fails every
 * lookup.
 */
#include "app/argument_decoder.h"

#include <utility>

namespace cadra::app {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kExpectText = "a string";
constexpr std::string_view kExpectFlag = "a boolean";
constexpr std::string_view kExpectPort = "a port number from 0 to 65535";
constexpr std::string_view kExpectUnsigned64 = "an unsigned 64-bit integer";
constexpr std::string_view kExpectSigned32 = "a 32-bit signed integer";
constexpr std::string_view kExpectNumber = "a number";

// How a found value is named in a decoder message.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump();
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

// An integer that fits `Int`, or why the value is none.
template <class Int>
Result<Int> integer_of(const json& value, std::string_view expected) {
  // Unsigned values are read first, so numbers above the int64 range keep their value; the range
  // check then decides. For uint16_t, 70000 and -1 are invalid values, while 80.5 or "80" is an
  // invalid type.
  if (value.is_number_unsigned()) {
    auto number = value.get<uint64_t>();
    if (std::in_range<Int>(number)) return static_cast<Int>(number);
    return error(invalid_value(value, expected));
  }
  if (value.is_number_integer()) {
    auto number = value.get<int64_t>();
    if (std::in_range<Int>(number)) return static_cast<Int>(number);
    return error(invalid_value(value, expected));
  }
  return error(invalid_type(value, expected));
}

}  // namespace

ArgumentDecoder::ArgumentDecoder(std::string_view command, const CallPayload& payload)
    : command_(command), payload_(payload) {}

Result<const json*> ArgumentDecoder::find(std::string_view key) const {
  const auto* object = std::get_if<json>(&payload_);
  if (!object) {
    return error("command " + std::string(command_) + " expected a value for key " + std::string(key) +
                 " but the call carried a bytes payload");
  }
  // A payload that is JSON but not an object, such as an array or null, reads as if every key were
  // absent.
  if (!object->is_object()) return static_cast<const json*>(nullptr);
  auto found = object->find(key);
  // A missing key gives a null pointer rather than an error, so callers can tell an absent key
  // from a wrong one.
  return found == object->end() ? nullptr : &*found;
}

Result<const json*> ArgumentDecoder::require(std::string_view key) const {
  auto found = find(key);
  // Only an absent key counts as missing. A key present with JSON null passes here and is judged
  // by the caller's own check: text rejects it as "invalid type: null", while any returns it.
  if (found && !*found) {
    return error("command " + std::string(command_) + " missing required key " + std::string(key));
  }
  return found;
}

Error ArgumentDecoder::wrong_kind(std::string_view key, std::string_view decoder_message) const {
  return error("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
               "`: " + std::string(decoder_message));
}

Result<std::string> ArgumentDecoder::text(std::string_view key) const {
  auto found = require(key);
  // The error from require is already complete, so it is passed on without the wrong_kind prefix.
  if (!found) return error(found.error());
  const json& value = **found;
  if (!value.is_string()) return wrong_kind(key, invalid_type(value, kExpectText));
  return value.get<std::string>();
}

Result<std::optional<std::string>> ArgumentDecoder::optional_text(std::string_view key) const {
  auto found = find(key);
  if (!found) return error(found.error());
  // Absent and null both give an empty result, but a bytes payload is still an error.
  if (!*found || (*found)->is_null()) return std::optional<std::string>();
  const json& value = **found;
  if (!value.is_string()) return wrong_kind(key, invalid_type(value, kExpectText));
  return std::optional<std::string>(value.get<std::string>());
}

Result<bool> ArgumentDecoder::optional_flag(std::string_view key) const {
  auto found = find(key);
  if (!found) return error(found.error());
  // An absent or null flag reads as false.
  if (!*found || (*found)->is_null()) return false;
  const json& value = **found;
  if (!value.is_boolean()) return wrong_kind(key, invalid_type(value, kExpectFlag));
  return value.get<bool>();
}

Result<uint16_t> ArgumentDecoder::port(std::string_view key) const {
  auto found = require(key);
  if (!found) return error(found.error());
  auto number = integer_of<uint16_t>(**found, kExpectPort);
  if (!number) return wrong_kind(key, number.error());
  return *number;
}

Result<uint64_t> ArgumentDecoder::unsigned64(std::string_view key) const {
  auto found = require(key);
  if (!found) return error(found.error());
  auto number = integer_of<uint64_t>(**found, kExpectUnsigned64);
  if (!number) return wrong_kind(key, number.error());
  return *number;
}

Result<int32_t> ArgumentDecoder::signed32(std::string_view key) const {
  auto found = require(key);
  if (!found) return error(found.error());
  auto number = integer_of<int32_t>(**found, kExpectSigned32);
  if (!number) return wrong_kind(key, number.error());
  return *number;
}

Result<double> ArgumentDecoder::number(std::string_view key) const {
  auto found = require(key);
  if (!found) return error(found.error());
  const json& value = **found;
  if (!value.is_number()) return wrong_kind(key, invalid_type(value, kExpectNumber));
  // Integers are accepted too and converted to double.
  return value.get<double>();
}

Result<json> ArgumentDecoder::any(std::string_view key) const {
  auto found = require(key);
  if (!found) return error(found.error());
  // Returns a copy of the value, which may be JSON null.
  return **found;
}

Result<json> ArgumentDecoder::read_with(std::string_view key, const ValueReader& reader) const {
  auto found = require(key);
  if (!found) return error(found.error());
  // The reader only validates: its error is wrapped by wrong_kind, and the value returned is the
  // stored one, unchanged. With no reader, any present value passes.
  if (reader) {
    auto read = reader(**found);
    if (!read) return wrong_kind(key, read.error());
  }
  return **found;
}

}  // namespace cadra::app
