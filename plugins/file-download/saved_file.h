#pragma once
// The answer of both download commands: {"status": "saved", "path": ...}.
#include <filesystem>

#include <nlohmann/json.hpp>

namespace cadra::file_download {

struct SavedFile {
  // Valid UTF-8: downloads_folder() refuses other folders, and file names
  // come out of sanitize_file_name().
  std::filesystem::path path;
};

nlohmann::ordered_json saved_file_json(const SavedFile& saved);

}  // namespace cadra::file_download
