#include "util/fatal.h"

#include <unistd.h>

#include <cstdlib>

namespace cadra {

void fatal(std::string_view message) {
  // write(2) rather than stdio: nothing buffered may be flushed, no lock taken.
  const char* data = message.data();
  size_t left = message.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) break;
    data += written;
    left -= static_cast<size_t>(written);
  }
  (void)::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

}  // namespace cadra
