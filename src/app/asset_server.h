#pragma once
// Serving the embedded front end under the app origin. Pure: no GTK, so the
// algorithm is tested directly; the scheme handler of the host feeds it paths.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_data.h"

namespace cadra::app {

inline constexpr std::string_view kAppOrigin = "cadra://localhost";

class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  // Exact-key lookup; nothing when the key is unknown or its stream does not
  // decompress. Each call decompresses into a fresh buffer; nothing is cached.
  std::optional<std::vector<uint8_t>> load(std::string_view key) const;
  const AssetEntry* find(std::string_view key) const;
  size_t size() const { return entries_.size(); }

 private:
  std::span<const AssetEntry> entries_;
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<uint8_t> body;
  // Always the app origin: pages of the app may read every asset.
  std::string allow_origin = std::string(kAppOrigin);
};

// Answers a request for `url_path` (the URL's path, still percent-encoded).
AssetResponse serve_asset(const AssetTable& table, std::string_view url_path);

// Percent-decodes; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The MIME type recognised from leading bytes, "text/plain" for text that
// matches no signature, or nothing for unrecognised binary data.
std::optional<std::string> sniff_content_type(std::span<const uint8_t> bytes);
std::optional<std::string> content_type_for_extension(std::string_view path);

}  // namespace cadra::app
