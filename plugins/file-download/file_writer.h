#pragma once
// Writing into a file that a download command has just created, and removing
// it again when the command fails.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "unique_file.h"
#include "util/result.h"

namespace cadra::file_download {

// Writes every byte, continuing after short and interrupted writes. Fails
// with the system's text.
Result<void> write_all(int fd, std::span<const uint8_t> bytes);

// Closes the file and removes it; a failure to remove is ignored, since the
// command is failing already and has a better text to report.
void discard(UniqueFile& file);

// Creates the folder with all missing parents; nothing happens when it exists.
Result<void> create_folder(const std::filesystem::path& folder);

}  // namespace cadra::file_download
