#include "host/bridge/json_text.h"

#include <memory>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "host/bridge/object_filler.h"

namespace cadra::host::bridge {
namespace {

using json = nlohmann::ordered_json;

static_assert(simdjson::DEFAULT_MAX_DEPTH == kMaxJsonDepth);

// Builds the value of a text simdjson has read, counting its values.
class DomReader {
 public:
  explicit DomReader(size_t max_values) : values_left_(max_values) {}

  // False once the text has more values than allowed. simdjson itself
  // refuses nesting deeper than kMaxJsonDepth, and the event parser then
  // says why.
  bool read(simdjson::dom::element element, json& into) {
    if (values_left_ == 0) return false;
    --values_left_;
    switch (element.type()) {
      case simdjson::dom::element_type::OBJECT: {
        into = json::object();
        ObjectFiller keys(into);
        for (auto [key, value] : simdjson::dom::object(element)) {
          if (!read(value, keys.slot(std::string(key)))) return false;
        }
        return true;
      }
      case simdjson::dom::element_type::ARRAY: {
        into = json::array();
        auto& items = into.get_ref<json::array_t&>();
        for (simdjson::dom::element value : simdjson::dom::array(element)) {
          if (!read(value, items.emplace_back())) return false;
        }
        return true;
      }
      case simdjson::dom::element_type::STRING:
        into = std::string(std::string_view(element));
        return true;
      case simdjson::dom::element_type::INT64: {
        // nlohmann::json keeps a number without a sign as unsigned.
        auto number = int64_t(element);
        into = number >= 0 ? json(static_cast<uint64_t>(number)) : json(number);
        return true;
      }
      case simdjson::dom::element_type::UINT64:
        into = uint64_t(element);
        return true;
      case simdjson::dom::element_type::DOUBLE:
        into = double(element);
        return true;
      case simdjson::dom::element_type::BOOL:
        into = bool(element);
        return true;
      case simdjson::dom::element_type::NULL_VALUE:
        into = nullptr;
        return true;
    }
    return true;
  }

 private:
  size_t values_left_;
};

// Builds the value from nlohmann's parse events: the same value its own
// builder makes, with keys appended through an ObjectFiller instead of its
// search of the earlier keys, and without a limit on nesting.
class ValueBuilder {
 public:
  explicit ValueBuilder(size_t max_values) : values_left_(max_values) {}

  bool null() { return place(nullptr) != nullptr; }
  bool boolean(bool value) { return place(value) != nullptr; }
  // Called for numbers with a sign only; -0 comes out as the simdjson path
  // makes it.
  bool number_integer(json::number_integer_t value) {
    return (value == 0 ? place(json::number_unsigned_t{0}) : place(value)) != nullptr;
  }
  bool number_unsigned(json::number_unsigned_t value) { return place(value) != nullptr; }
  bool number_float(json::number_float_t value, const json::string_t&) { return place(value) != nullptr; }
  // The parser hands over its buffer of the last token; a long string is
  // moved out of it, not copied.
  bool string(json::string_t& value) { return place(std::move(value)) != nullptr; }
  bool binary(json::binary_t& value) { return place(std::move(value)) != nullptr; }
  bool start_object(size_t) {
    json* object = open_.size() < kMaxJsonDepth ? place(json::object()) : too_deep();
    if (!object) return false;
    open_.push_back({object, std::make_unique<ObjectFiller>(*object)});
    return true;
  }
  bool key(json::string_t& key) {
    next_slot_ = &open_.back().keys->slot(std::move(key));
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    json* array = open_.size() < kMaxJsonDepth ? place(json::array()) : too_deep();
    if (!array) return false;
    open_.push_back({array, nullptr});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Why the text was left unread, if it was for a limit of the call's.
  std::optional<JsonRefusal> refusal() const { return refusal_; }
  json take() { return std::move(root_); }

 private:
  // An array or object still being filled. Only the innermost one grows, so
  // the values the outer ones hold stay where they are meanwhile.
  struct Open {
    json* container;
    std::unique_ptr<ObjectFiller> keys;  // objects only
  };

  // Puts the next value where it belongs; null once there are too many.
  template <class Value>
  json* place(Value&& value) {
    if (values_left_ == 0) {
      refusal_ = JsonRefusal::too_many_values;
      return nullptr;
    }
    --values_left_;
    if (open_.empty()) {
      root_ = json(std::forward<Value>(value));
      return &root_;
    }
    json& container = *open_.back().container;
    if (container.is_array()) {
      return &container.get_ref<json::array_t&>().emplace_back(std::forward<Value>(value));
    }
    *next_slot_ = json(std::forward<Value>(value));
    return next_slot_;
  }

  json* too_deep() {
    refusal_ = JsonRefusal::too_deep;
    return nullptr;
  }

  size_t values_left_;
  std::optional<JsonRefusal> refusal_;
  json root_;
  std::vector<Open> open_;
  json* next_slot_ = nullptr;
};

}  // namespace

ParsedJson parse_json_text(std::string_view text, size_t max_values) {
  if (text.size() <= kDomParsedBytes) {
    // One parser per thread keeps its buffers between the usual small texts;
    // a larger one gets a parser of its own, whose buffers go with it.
    constexpr size_t kKeptParserBytes = 64u << 10;
    thread_local simdjson::dom::parser kept;
    simdjson::dom::parser own;
    simdjson::dom::parser& parser = text.size() <= kKeptParserBytes ? kept : own;
    simdjson::padded_string padded(text);
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) == simdjson::SUCCESS) {
      json value;
      if (!DomReader(max_values).read(root, value)) return {std::nullopt, JsonRefusal::too_many_values};
      return {std::move(value)};
    }
  }
  ValueBuilder builder(max_values);
  bool parsed = json::sax_parse(text.begin(), text.end(), &builder);
  if (builder.refusal()) return {std::nullopt, *builder.refusal()};
  if (!parsed) return {std::nullopt, JsonRefusal::not_json};
  return {builder.take()};
}

std::string not_json_text(std::string_view command) {
  return "Command " + std::string(command) + " received a payload that is not JSON";
}

std::string too_many_values_text(std::string_view command) {
  return "Command " + std::string(command) + " received a payload of more than " + std::to_string(kMaxJsonValues) +
         " values";
}

std::string too_deep_text(std::string_view command) {
  return "Command " + std::string(command) + " received a payload nested deeper than " +
         std::to_string(kMaxJsonDepth) + " levels";
}

std::string refusal_text(std::string_view command, JsonRefusal refusal) {
  switch (refusal) {
    case JsonRefusal::too_many_values:
      return too_many_values_text(command);
    case JsonRefusal::too_deep:
      return too_deep_text(command);
    case JsonRefusal::not_json:
      break;
  }
  return not_json_text(command);
}

}  // namespace cadra::host::bridge
