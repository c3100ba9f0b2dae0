/*
 * Saves a download in four steps, each stopping at the first failure: create the folder, create a
 * PartialFile temporary, let the filler write into its descriptor, then complete it under its
 * final name.
 */
#include "save_file.h"

#include "file_writer.h"
#include "partial_file.h"

namespace cadra::file_download {

Result<SavedFile> save_file_with(const std::filesystem::path& folder, std::string_view name, const FileFiller& fill) {
  if (auto created = create_folder(folder); !created) return error(created.error());
  auto file = PartialFile::create(folder, name);
  if (!file) return error(file.error());
  // Returning here destroys the PartialFile, whose destructor removes the temporary.
  if (auto written = fill(file->fd()); !written) return error(written.error());
  auto path = file->complete();
  if (!path) return error(path.error());
  return SavedFile{*path};
}

Result<SavedFile> save_file(const std::filesystem::path& folder, std::string_view name, std::span<const uint8_t> bytes) {
  return save_file_with(folder, name, [bytes](int fd) { return write_all(fd, bytes); });
}

}  // namespace cadra::file_download
