#pragma once
// Reading an appearance from JSON: the file "appearance.json" and the
// argument of `appearance_set` follow the same rules.
//
// Object form: "mode", "preference", "canvas", "surface" and "strip" take
// strings; other keys are skipped whatever their values; a value of another
// type, or one of the five keys given twice, fails; a missing "preference"
// reads as "", any other missing key fails. Array form: exactly five strings
// in field order. Anything else fails. The failure text describes the fault
// for the caller's argument error.
//
// Reading does not validate: see validate_appearance.
#include <nlohmann/json.hpp>
#include <string_view>

#include "appearance/appearance.h"
#include "util/result.h"

namespace cadra::appearance {

// From an already parsed value. A parsed object can no longer show a
// duplicate key, so read the text itself wherever it is at hand.
Result<Appearance> deserialize_appearance(const nlohmann::json& value);

// From JSON text: the whole text must be the one value, with only space,
// tab, carriage return and line feed around it.
Result<Appearance> deserialize_appearance_text(std::string_view json_text);

}  // namespace cadra::appearance
