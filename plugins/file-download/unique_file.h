#pragma once
// Creates a new, empty file for a suggested name in a directory without ever
// opening or replacing a file that is already there.
//
// Thread safety: keeps no state; any number of threads may call it at once.
// Each attempt creates the file only if no entry of that name exists, in one
// step of the file system, so two racing callers never get the same file.
#include <filesystem>
#include <string_view>

#include "unique_fd.h"
#include "util/result.h"

namespace cadra::file_download {

struct UniqueFile {
  std::filesystem::path path;  // the directory joined with the chosen name
  UniqueFd fd;                 // open for writing only; the file is empty
};

// Tries the sanitised name, then its numbered copies 1 to 9999. A name that is
// taken (by a file, a directory or a symbolic link, which is never followed)
// moves on to the next number; any other failure ends the search with the
// system's text. When all 10,000 names are taken: "Too many files with the
// same name". Nothing is created unless the call succeeds. The directory must
// exist; it is not created here.
Result<UniqueFile> create_unique_file(const std::filesystem::path& directory, std::string_view suggested_name);

}  // namespace cadra::file_download
