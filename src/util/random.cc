/*
 * Fills the buffer from getrandom, looping over short reads and interruptions; any other error is
 * a fatal stop.
 */
#include "util/random.h"

#include <sys/random.h>

#include <cerrno>

#include "util/fatal.h"

namespace cadra {

void fill_random(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal("getrandom failed");
    }
    filled += static_cast<size_t>(got);
  }
}

}  // namespace cadra
