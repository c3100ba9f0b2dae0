#pragma once
// Reads a command's arguments from its payload by key, one value kind at a
// time, with the texts a page gets when an argument cannot be read:
//
// - an absent key: "command <command> missing required key <key>" (every kind
//   but the optional ones, optional text and the flag);
// - a raw-bytes payload where a key is needed: "command <command> expected a
//   value for key <key> but the call carried a bytes payload";
// - a value of the wrong kind or out of range: "invalid args `<key>` for
//   command `<command>`: <decoder message>", the decoder message naming what
//   was found and what was expected.
//
// Null is a value only for the optional kinds (none, or false for a flag) and
// for any JSON value. Keys that no argument reads are ignored. A JSON payload
// that is not an object holds no keys at all.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_call.h"
#include "util/result.h"

namespace cadra::app {

// Reads a record kind whose rules live with the record (the `Appearance`):
// success, or the decoder message that says why the value is not one.
using ValueReader = std::function<Result<void>(const nlohmann::ordered_json& value)>;

class ArgumentDecoder {
 public:
  // Neither the command name nor the payload is copied: both must outlive
  // the decoder.
  ArgumentDecoder(std::string_view command, const CallPayload& payload);

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // A boolean that is false when absent.
  Result<bool> optional_flag(std::string_view key) const;
  Result<uint16_t> port(std::string_view key) const;
  Result<uint64_t> unsigned64(std::string_view key) const;
  Result<int32_t> signed32(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  Result<nlohmann::ordered_json> any(std::string_view key) const;
  // The value, unchanged, once `reader` accepts it.
  Result<nlohmann::ordered_json> read_with(std::string_view key, const ValueReader& reader) const;

 private:
  // The value under `key`, or null when the key is absent; an error only for
  // a raw-bytes payload.
  Result<const nlohmann::ordered_json*> find(std::string_view key) const;
  // Like `find`, but an absent key is an error too.
  Result<const nlohmann::ordered_json*> require(std::string_view key) const;
  Error wrong_kind(std::string_view key, std::string_view decoder_message) const;

  std::string_view command_;
  const CallPayload& payload_;
};

}  // namespace cadra::app
