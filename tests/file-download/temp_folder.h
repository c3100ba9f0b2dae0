/*
 * TempFolder makes a uniquely named directory with mkdtemp when it is built and deletes it
 * recursively when it is destroyed, ignoring any error. Copying is deleted so exactly one object
 * owns the removal. The two helpers read state back for checks: entries lists a folder's direct
 * children, and read_file loads a whole file as binary.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the test ends.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace cadra::file_download::testing {

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer from data().
    std::string pattern = (std::filesystem::temp_directory_path() / "cadra-downloads-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The names of the entries directly inside `folder`, sorted.
  static std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // With the error_code overload, a missing or unreadable folder gives an empty list instead of
    // throwing.
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(folder, missing)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration order is unspecified, so names are sorted to compare reliably.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::string contents;
  // A file that cannot be opened gives an empty string, the same as an empty file.
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) contents.append(buffer, n);
    std::fclose(file);
  }
  return contents;
}

}  // namespace cadra::file_download::testing
