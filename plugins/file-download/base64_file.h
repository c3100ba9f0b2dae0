#pragma once
// Writing a file's bytes from their Base64 text, a piece at a time, so that
// the decoded file is never held whole in memory.
#include <string_view>

#include "util/result.h"

namespace cadra::file_download {

// Decodes `text`, which base64_decoded_size must have accepted, into the
// file and writes all of it. Fails with the system's text.
Result<void> write_base64(int fd, std::string_view text);

}  // namespace cadra::file_download
