#pragma once
// Saving bytes that the page already holds into the Downloads folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "saved_file.h"
#include "util/result.h"

namespace cadra::file_download {

// Blocking: creates the folder when missing, writes all the bytes under a
// temporary name and then gives the file the suggested name or its first free
// numbered copy, never replacing a file (partial_file.h). On any failure
// nothing is left behind. Fails with the system's or the name rules' text.
Result<SavedFile> save_file(const std::filesystem::path& folder, std::string_view name, std::span<const uint8_t> bytes);

// Writes a file's bytes into the open file; fails with the system's text.
using FileFiller = std::function<Result<void>(int fd)>;
// Like save_file, with the bytes written by `fill`.
Result<SavedFile> save_file_with(const std::filesystem::path& folder, std::string_view name, const FileFiller& fill);

}  // namespace cadra::file_download
