#include "unique_file.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "file_name.h"
#include "os_error.h"

namespace cadra::file_download {

Result<UniqueFile> create_unique_file(const std::filesystem::path& directory, std::string_view suggested_name) {
  // Every attempt is made relative to one open handle of the directory, so all
  // of them land in the same directory even if its path is renamed meanwhile.
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return error(os_error_text(errno));

  const std::string base_name = sanitize_file_name(suggested_name);
  for (int attempt = 0; attempt <= kMaxCopyNumber; ++attempt) {
    const std::string name = attempt == 0 ? base_name : numbered_file_name(base_name, attempt);
    int fd;
    do {
      fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFile{directory / name, UniqueFd(fd)};
    if (errno != EEXIST) return error(os_error_text(errno));
  }
  return error("Too many files with the same name");
}

}  // namespace cadra::file_download
