/*
 * Builds the JSON answer for a saved file; ordered_json keeps "status" before "path".
 */
#include "saved_file.h"

namespace cadra::file_download {

nlohmann::ordered_json saved_file_json(const SavedFile& saved) {
  return nlohmann::ordered_json{{"status", "saved"}, {"path", saved.path.native()}};
}

}  // namespace cadra::file_download
