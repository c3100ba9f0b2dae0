/*
 * Validates, converts and serializes Appearance records. A colour is "#" and six hexadecimal
 * digits: is_color checks that form and parse_hex_u32 reads the digits. The stored JSON and the
 * page's theme script are both written by the JSON library, so every string in them is quoted and
 * escaped.
 */
#include "appearance/appearance.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace cadra::appearance {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (char c : text.substr(1))
    if (!is_hex_digit(c)) return false;
  return true;
}

// Expects a digit that is_hex_digit already accepted; any other character falls through to the
// upper-case case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::optional<uint32_t> parse_hex_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (!is_hex_digit(c)) return std::nullopt;
    value = value * 16 + hex_value(c);
    // Checked after each digit, so text longer than eight digits fails before the value can wrap.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

bool validate_appearance(const Appearance& appearance) {
  if (appearance.mode != "dark" && appearance.mode != "light") return false;
  if (appearance.preference != "dark" && appearance.preference != "light" && appearance.preference != "system")
    return false;
  // Checks only the form of the colours, not which theme they belong to.
  return is_color(appearance.canvas) && is_color(appearance.surface) && is_color(appearance.strip);
}

std::optional<host::Theme> theme_for_preference(std::string_view preference) {
  if (preference == "light") return host::Theme::light;
  if (preference == "system") return std::nullopt;
  return host::Theme::dark;
}

host::Rgba appearance_color(const Appearance& appearance, bool strip) {
  std::string_view text = strip ? appearance.strip : appearance.surface;
  // The empty check comes first because substr(1) of an empty string throws. Here the digits are
  // only parsed, not counted.
  std::optional<uint32_t> value = text.empty() ? std::nullopt : parse_hex_u32(text.substr(1));
  if (!value) return host::Rgba{0x16, 0x1b, 0x22, 255};
  // For "#161b22" the value is 0x161b22, giving red 0x16, green 0x1b and blue 0x22; each cast
  // keeps the low eight bits.
  return host::Rgba{static_cast<uint8_t>(*value >> 16), static_cast<uint8_t>(*value >> 8), static_cast<uint8_t>(*value),
                    255};
}

void serialize_appearance(const Appearance& appearance, std::string& out) {
  nlohmann::ordered_json object{{"mode", appearance.mode},
                                {"preference", appearance.preference},
                                {"canvas", appearance.canvas},
                                {"surface", appearance.surface},
                                {"strip", appearance.strip}};
  // Invalid UTF-8 in a field is replaced instead of making dump throw.
  out += object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string native_theme_script(const Appearance& appearance) {
  // A JSON string is also a valid JavaScript string literal, so the
  // preference is quoted and escaped by the JSON writer.
  nlohmann::json preference = appearance.preference;
  return "window.__CADRA_NATIVE_THEME__ = " +
         preference.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ";";
}

}  // namespace cadra::appearance
