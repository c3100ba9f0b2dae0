#include "base64_file.h"

#include <algorithm>

#include "file_writer.h"
#include "util/base64.h"

namespace cadra::file_download {

Result<void> write_base64(int fd, std::string_view text) {
  // 256 KiB of text, 192 KiB of bytes: few writes, little memory.
  constexpr size_t kPieceChars = 4 * 65536;
  for (size_t at = 0; at < text.size(); at += kPieceChars) {
    auto bytes = base64_decode(text.substr(at, std::min(kPieceChars, text.size() - at)));
    if (!bytes) return error("Invalid file data");
    if (auto written = write_all(fd, *bytes); !written) return written;
  }
  return {};
}

}  // namespace cadra::file_download
