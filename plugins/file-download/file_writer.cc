/*
 * Two blocking file helpers that report system failures as Result errors carrying os_error_text: a
 * write loop over an open descriptor, and folder creation with all missing parents.
 */
#include "file_writer.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "os_error.h"

namespace cadra::file_download {

Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return error(os_error_text(errno));
    }
    // A short write returns fewer bytes than asked, so advancing the span sends only the rest on
    // the next pass.
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return {};
}

Result<void> create_folder(const std::filesystem::path& folder) {
  std::error_code failure;
  std::filesystem::create_directories(folder, failure);
  if (failure) return error(os_error_text(failure.value()));
  return {};
}

}  // namespace cadra::file_download
