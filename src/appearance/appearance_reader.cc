/*
 * Turns an appearance given as JSON into an Appearance, either from an already parsed value or
 * straight from text. Both paths share the field order in field_names, the index-to-member mapping
 * in field and the presence rules of ObjectFields, so they accept the same shapes with the same
 * messages. The text path drives nlohmann's SAX parser with AppearanceEvents. AppearanceEvents
 * tracks nesting depth, the root kind and the pending key, and keeps only the first failure. Its
 * finish is called once, by move, after parsing ends.
 */
#include "appearance/appearance_reader.h"

#include <array>
#include <optional>

namespace cadra::appearance {

namespace {

// Field order for both forms: an index here is the array position, and it is the index that field
// maps to a member.
constexpr std::array<std::string_view, 5> field_names{"mode", "preference", "canvas", "surface", "strip"};
constexpr std::string_view expected_value = "expected an appearance object or an array of five strings";

// Linear search over the five names, e.g. "canvas" gives 2 and an unknown key such as "colour"
// gives none.
std::optional<size_t> field_index(std::string_view key) {
  for (size_t i = 0; i < field_names.size(); ++i)
    if (field_names[i] == key) return i;
  return std::nullopt;
}

// Index 4 and any larger index land on strip; every caller here passes only 0 to 4.
std::string& field(Appearance& appearance, size_t index) {
  switch (index) {
    case 0:
      return appearance.mode;
    case 1:
      return appearance.preference;
    case 2:
      return appearance.canvas;
    case 3:
      return appearance.surface;
    default:
      return appearance.strip;
  }
}

std::string wrong_type(std::string_view kind) { return "invalid type: " + std::string(kind) + ", expected a string"; }

std::string wrong_length(size_t length) {
  return "invalid length " + std::to_string(length) + ", expected an array of five strings";
}

// Collects the fields of the object form and applies its presence rules.
class ObjectFields {
 public:
  // False when the field was already given.
  bool set(size_t index, std::string value) {
    // A second value for the same field is refused and the first one kept.
    if (present_[index]) return false;
    present_[index] = true;
    field(appearance_, index) = std::move(value);
    return true;
  }
  bool seen(size_t index) const { return present_[index]; }

  // Every field except "preference" must have been set; a missing preference keeps the Appearance
  // default. The first missing name in field order is reported, e.g. with canvas and strip both
  // missing the message names `canvas`.
  Result<Appearance> finish() && {
    for (size_t i = 0; i < field_names.size(); ++i)
      if (!present_[i] && field_names[i] != "preference")
        return error("missing field `" + std::string(field_names[i]) + "`");
    return std::move(appearance_);
  }

 private:
  Appearance appearance_;
  std::array<bool, 5> present_{};
};

// Names a value's type in the words the failure messages use; a string reaches the default branch.
std::string_view kind_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    case nlohmann::json::value_t::number_float:
      return "floating point";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "string";
  }
}

// Walks the text with the parser's event interface: a document model would
// keep only one of two equal keys and so hide a duplicate. Nested values of
// skipped keys are only counted, never stored.
class AppearanceEvents {
 public:
  using json = nlohmann::json;

  // Every non-string scalar event funnels into scalar with the type name the messages use.
  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("boolean"); }
  bool number_integer(json::number_integer_t) { return scalar("integer"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("integer"); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("floating point"); }
  bool binary(json::binary_t&) { return scalar("bytes"); }

  // At depth 0 the whole document is a bare string, and it fails. Deeper than 1 the string belongs
  // to a skipped key's nested value. In an object it is kept only after a known key; in an array
  // it becomes the next field in order.
  bool string(json::string_t& value) {
    if (depth_ == 0) return fail(std::string("invalid type: string, ") + std::string(expected_value));
    if (depth_ > 1) return true;
    if (root_ == Root::object) {
      if (current_) fields_.set(*current_, std::move(value));
      return true;
    }
    // A sixth string fails at once with the length it would reach, e.g. "invalid length 6".
    if (elements_ >= 5) return fail(wrong_length(elements_ + 1));
    field(array_, elements_++) = std::move(value);
    return true;
  }

  bool start_object(size_t) { return open(Root::object, "map"); }
  bool start_array(size_t) { return open(Root::array, "sequence"); }
  bool end_object() { return close(); }
  bool end_array() {
    // Depth 1 here means the root array itself is closing; fewer than five strings report the
    // count reached, e.g. three strings give "invalid length 3".
    if (depth_ == 1 && elements_ != 5) return fail(wrong_length(elements_));
    return close();
  }

  bool key(json::string_t& key) {
    // Keys of nested objects are ignored, since they can only sit inside skipped values.
    if (depth_ != 1) return true;
    current_ = field_index(key);
    // Only the five known keys are recorded in ObjectFields, so only they are checked for
    // duplicates; an unknown key given twice passes.
    if (current_ && fields_.seen(*current_)) return fail("duplicate field `" + key + "`");
    return true;
  }

  // A syntax error, including trailing text that the strict parse rejects, becomes the failure
  // message.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& failure) {
    return fail(failure.what());
  }

  // A recorded failure wins over anything collected; otherwise the root kind picks the result, and
  // Root::object and Root::none both go through the object presence rules.
  Result<Appearance> finish() && {
    if (failure_) return error(*failure_);
    if (root_ == Root::array) return std::move(array_);
    return std::move(fields_).finish();
  }

 private:
  enum class Root { none, object, array };

  // Keeps only the first message and returns false, which makes the SAX parser stop.
  bool fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
    return false;
  }

  // A value that is not a string, where the five fields or elements must be.
  bool scalar(std::string_view kind) {
    // A bare scalar as the whole document fails with the expected-shape message.
    if (depth_ == 0) return fail("invalid type: " + std::string(kind) + ", " + std::string(expected_value));
    if (depth_ > 1) return true;
    // In an object, a non-string after an unknown key is skipped. After a known key, or as an
    // array element, it fails, e.g. a number for "mode" gives "invalid type: integer, expected a
    // string".
    if (root_ == Root::object && !current_) return true;
    return fail(wrong_type(kind));
  }

  bool open(Root kind, std::string_view kind_name) {
    if (depth_ == 0) {
      root_ = kind;
    } else if (depth_ == 1) {
      // A nested container is allowed only as the value of an unknown key; as an array element or
      // as a known key's value it is a type error.
      if (root_ == Root::array || current_) return fail(wrong_type(kind_name));
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  Root root_ = Root::none;
  size_t depth_ = 0;
  std::optional<size_t> current_;  // the field of the key whose value comes next, at the top level
  // Number of strings taken so far in the array form, which is also the index of the next field.
  size_t elements_ = 0;
  ObjectFields fields_;
  Appearance array_;
  std::optional<std::string> failure_;
};

}  // namespace

// Follows the same rules and messages as the text path but cannot detect duplicates. Fields are
// checked in field order, so the first non-string known field decides the error.
Result<Appearance> deserialize_appearance(const nlohmann::json& value) {
  if (value.is_object()) {
    ObjectFields fields;
    for (size_t i = 0; i < field_names.size(); ++i) {
      auto found = value.find(field_names[i]);
      if (found == value.end()) continue;
      if (!found->is_string()) return error(wrong_type(kind_of(*found)));
      fields.set(i, found->get<std::string>());
    }
    return std::move(fields).finish();
  }
  if (value.is_array()) {
    // Length is checked before any element, so a six-element array holding a number reports its
    // length, not the type.
    if (value.size() != 5) return error(wrong_length(value.size()));
    Appearance appearance;
    for (size_t i = 0; i < 5; ++i) {
      if (!value[i].is_string()) return error(wrong_type(kind_of(value[i])));
      field(appearance, i) = value[i].get<std::string>();
    }
    return appearance;
  }
  return error("invalid type: " + std::string(kind_of(value)) + ", " + std::string(expected_value));
}

Result<Appearance> deserialize_appearance_text(std::string_view json_text) {
  AppearanceEvents events;
  // Strict mode makes trailing content a parse error. The return value is not needed, since any
  // failure is already recorded in events.
  nlohmann::json::sax_parse(json_text, &events, nlohmann::json::input_format_t::json, true);
  return std::move(events).finish();
}

}  // namespace cadra::appearance
