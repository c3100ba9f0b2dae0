/*
 * Chooses the folder that downloads go to, in order: the folder from the options, the desktop's
 * Downloads directory, then $HOME/Downloads. It then refuses any path whose bytes are not valid
 * UTF-8.
 */
#include "downloads_folder.h"

#include <glib.h>

#include <cstdlib>

namespace cadra::file_download {
namespace {

std::optional<std::filesystem::path> configured_folder(const DownloadOptions& options) {
  if (options.folder) return options.folder;
  // An empty directory string counts as unset and falls through to HOME.
  if (const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); folder && *folder) {
    return std::filesystem::path(folder);
  }
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / "Downloads";
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> downloads_folder(const DownloadOptions& options) {
  auto folder = configured_folder(options);
  if (!folder) return error("unknown path");
  const std::string& text = folder->native();
  // The whole native byte string is checked, so a single bad byte anywhere in the path fails.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return error("path contains invalid UTF-8 characters");
  }
  return *folder;
}

}  // namespace cadra::file_download
