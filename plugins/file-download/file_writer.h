#pragma once
// Writing into a file that a download command has just created, and creating
// the folder it goes into.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "util/result.h"

namespace cadra::file_download {

// Writes every byte, continuing after short and interrupted writes. Fails
// with the system's text.
Result<void> write_all(int fd, std::span<const uint8_t> bytes);

// Creates the folder with all missing parents; nothing happens when it exists.
Result<void> create_folder(const std::filesystem::path& folder);

}  // namespace cadra::file_download
