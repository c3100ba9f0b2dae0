#include "host/bridge/json_text.h"

#include <simdjson.h>

namespace cadra::host::bridge {
namespace {

using json = nlohmann::ordered_json;

json convert(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
      json object = json::object();
      for (auto [key, value] : simdjson::dom::object(element)) object[std::string(key)] = convert(value);
      return object;
    }
    case simdjson::dom::element_type::ARRAY: {
      json array = json::array();
      for (simdjson::dom::element value : simdjson::dom::array(element)) array.push_back(convert(value));
      return array;
    }
    case simdjson::dom::element_type::STRING:
      return json(std::string(std::string_view(element)));
    case simdjson::dom::element_type::INT64: {
      // nlohmann::json keeps a number without a sign as unsigned.
      auto number = int64_t(element);
      return number >= 0 ? json(static_cast<uint64_t>(number)) : json(number);
    }
    case simdjson::dom::element_type::UINT64:
      return json(uint64_t(element));
    case simdjson::dom::element_type::DOUBLE:
      return json(double(element));
    case simdjson::dom::element_type::BOOL:
      return json(bool(element));
    case simdjson::dom::element_type::NULL_VALUE:
      return json(nullptr);
  }
  return json(nullptr);
}

}  // namespace

std::optional<json> parse_json_text(std::string_view text) {
  // One parser per thread keeps its buffers between calls. A large text (a
  // file saved from a page) gets a parser of its own, so that buffers of its
  // size are given back once it is read instead of staying with the thread.
  constexpr size_t kKeptParserBytes = 1u << 20;
  thread_local simdjson::dom::parser kept;
  simdjson::dom::parser own;
  simdjson::dom::parser& parser = text.size() <= kKeptParserBytes ? kept : own;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) == simdjson::SUCCESS) return convert(root);
  json parsed = json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string not_json_text(std::string_view command) {
  return "Command " + std::string(command) + " received a payload that is not JSON";
}

}  // namespace cadra::host::bridge
