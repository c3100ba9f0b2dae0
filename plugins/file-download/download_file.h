#pragma once
// Fetching a URL into the Downloads folder, streaming the body to the file in
// pieces of at most 8 KiB and reporting progress while it copies.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "download_options.h"
#include "saved_file.h"
#include "util/result.h"

namespace cadra::file_download {

inline constexpr std::chrono::milliseconds kProgressInterval{200};
inline constexpr size_t kCopyBufferBytes = 8192;

// Sends one progress message {"loaded", "total"} to the page that asked for
// the download. Answers whether it was delivered; the download goes on
// either way.
using ProgressSink = std::function<bool(const nlohmann::json& message)>;

// Blocking. Checks the URL (download_url.h), sends one GET, follows up to 10
// redirects that pass the same checks (an https download is never redirected
// to http), refuses an error status or an announced length above the limit
// before anything is created, then creates the folder and copies the body
// into a temporary file that gets the suggested name, or its first free
// numbered copy, only once the body is complete and synced (partial_file.h).
// Progress goes to `progress` on the calling thread, only when the response
// announced its length: the first piece is always reported, later ones at
// most every 200 ms. Any failure removes the partly written file; its text
// never contains the URL.
// The limits, the time-out and the trusted certificates come from `options`;
// `folder` is the resolved Downloads folder.
Result<SavedFile> download_file(std::string_view url, std::string_view name, const std::filesystem::path& folder,
                                const ProgressSink& progress, const DownloadOptions& options = {});

}  // namespace cadra::file_download
