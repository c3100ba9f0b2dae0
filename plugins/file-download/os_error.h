#pragma once
// The display text of an operating-system error, as every command of the
// plugin reports it: the system's message, then " (os error N)".
#include <string>

namespace cadra::file_download {

std::string os_error_text(int error_number);

}  // namespace cadra::file_download
