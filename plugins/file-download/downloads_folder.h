#pragma once
// The folder that downloads go to.
#include <filesystem>

#include "download_options.h"
#include "util/result.h"

namespace cadra::file_download {

// The folder of the options when they name one; otherwise the user's
// Downloads folder from the desktop's user directories, else
// "$HOME/Downloads". Fails with "unknown path" when neither can be had, and
// with "path contains invalid UTF-8 characters" for a folder whose path the
// commands' JSON answer could not carry (checked before anything is written,
// so such a folder never gets a file that the page is not told about).
// The folder need not exist yet.
Result<std::filesystem::path> downloads_folder(const DownloadOptions& options);

}  // namespace cadra::file_download
