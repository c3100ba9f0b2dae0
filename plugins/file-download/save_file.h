#pragma once
// Saving bytes that the page already holds into the Downloads folder.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "saved_file.h"
#include "util/result.h"

namespace cadra::file_download {

// Blocking: creates the folder when missing, creates a new file for the
// suggested name (never replacing one) and writes all the bytes. On a failed
// write the file is removed. Fails with the system's or the name rules' text.
Result<SavedFile> save_file(const std::filesystem::path& folder, std::string_view name, std::span<const uint8_t> bytes);

}  // namespace cadra::file_download
