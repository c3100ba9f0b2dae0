#pragma once
// The embedded front end, generated at build time by tools/asset-pack: every
// file of the front-end build as one Brotli stream, keyed by its path with a
// leading "/", sorted by key; the script hashes; the default window icon.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace cadra::app {

struct AssetEntry {
  std::string_view key;
  std::span<const unsigned char> brotli;
  size_t size;  // decompressed
};

std::span<const AssetEntry> embedded_assets();
// "'sha256-" + Base64 of the SHA-256 of each ".js" file + "'".
std::span<const std::string_view> embedded_script_hashes();
// 32 x 32 pixels, 8-bit RGBA, rows top to bottom.
std::span<const uint8_t, 4096> default_window_icon_rgba();

}  // namespace cadra::app
