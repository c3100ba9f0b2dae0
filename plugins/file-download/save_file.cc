#include "save_file.h"

#include "file_writer.h"
#include "unique_file.h"

namespace cadra::file_download {

Result<SavedFile> save_file(const std::filesystem::path& folder, std::string_view name, std::span<const uint8_t> bytes) {
  if (auto created = create_folder(folder); !created) return error(created.error());
  auto file = create_unique_file(folder, name);
  if (!file) return error(file.error());
  if (auto written = write_all(file->fd.get(), bytes); !written) {
    discard(*file);
    return error(written.error());
  }
  file->fd.reset();
  return SavedFile{file->path};
}

}  // namespace cadra::file_download
