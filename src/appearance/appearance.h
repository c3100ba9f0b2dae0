#pragma once
// The appearance the user chose: the theme in effect, the preference that
// produced it and the three chrome colours. One record for the whole
// process (see stored_appearance.h); saved in "appearance.json".
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace cadra::appearance {

// Field order is the order of the file's keys and of the array form.
struct Appearance {
  std::string mode;        // "dark" or "light"
  std::string preference;  // "dark", "light" or "system"
  std::string canvas;      // "#" and six hexadecimal digits, each colour
  std::string surface;
  std::string strip;
  bool operator==(const Appearance&) const = default;
};

struct Palette {
  std::string_view canvas, surface, strip;
};

// The built-in dark appearance; its colours are also the dark palette.
inline const Appearance DEFAULT_APPEARANCE{"dark", "dark", "#0d1117", "#161b22", "#010409"};
inline constexpr Palette DARK_PALETTE{"#0d1117", "#161b22", "#010409"};
inline constexpr Palette LIGHT_PALETTE{"#ffffff", "#f6f8fa", "#d8dee4"};

// Only an appearance that passes this is ever stored.
bool validate_appearance(const Appearance& appearance);

// "light" and "dark" pick a theme; "system" follows the system (none).
// Anything else is dark.
std::optional<host::Theme> theme_for_preference(std::string_view preference);

// The strip colour (strip true) or the surface colour as opaque RGBA; a
// colour that does not parse gives #161b22.
host::Rgba appearance_color(const Appearance& appearance, bool strip);

// Appends the compact JSON object, keys in field order.
void serialize_appearance(const Appearance& appearance, std::string& out);

// The init script that gives a page the saved preference before its own
// scripts run: window.__CADRA_NATIVE_THEME__ = "<preference>";
std::string native_theme_script(const Appearance& appearance);

}  // namespace cadra::appearance
