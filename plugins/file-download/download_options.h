#pragma once
// The limits of the download commands and where they put files. The defaults
// are the product's; tests shorten the time-out, lower the size limit, point
// the folder somewhere of their own and trust a certificate of their own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace cadra::file_download {

// Decimal gigabytes: 5 GB, not 5 GiB.
inline constexpr uint64_t kMaxDownloadBytes = 5'000'000'000;
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::hours(4);

struct DownloadOptions {
  // None: the user's Downloads folder (downloads_folder.h).
  std::optional<std::filesystem::path> folder;
  // Bounds connecting and receiving the response head, and then each wait
  // for more of the body.
  std::chrono::milliseconds timeout = kDownloadTimeout;
  // The largest body kept; one byte more fails the download.
  uint64_t max_bytes = kMaxDownloadBytes;
  // None: the system's certificate store.
  std::optional<std::filesystem::path> ca_file;
};

}  // namespace cadra::file_download
