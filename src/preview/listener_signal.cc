/*
 * Implements the listener wake-up with a non-blocking eventfd. stop() and wake_for_test() add to
 * its counter, and wait() polls it together with the listening socket. Waiters never read the
 * counter, so once raised it makes every later poll return at once.
 */
#include "preview/listener_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace cadra::preview {
namespace {

// Used only when creating the eventfd failed.
constexpr auto kWithoutSignalPoll = std::chrono::milliseconds(20);

}  // namespace

ListenerSignal::ListenerSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ListenerSignal::~ListenerSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void ListenerSignal::stop() {
  stopped_.store(true);
  if (fd_ >= 0) (void)::eventfd_write(fd_, 1);
}

void ListenerSignal::wake_for_test() {
  if (fd_ >= 0) (void)::eventfd_write(fd_, 1);
}

void ListenerSignal::quiet_for_test() {
  eventfd_t taken;
  // Reading clears the eventfd counter; after stop() it is left raised so that the stop stays
  // visible.
  if (fd_ >= 0 && !stopped()) (void)::eventfd_read(fd_, &taken);
}

void ListenerSignal::wait(int listening, std::chrono::milliseconds timeout) const {
  if (stopped()) return;
  // Without an eventfd, an endless (negative) timeout becomes 20 ms and longer ones are capped at
  // 20 ms, so callers looping on wait() still notice stopped().
  auto bounded = fd_ >= 0 ? timeout : (timeout.count() < 0 ? kWithoutSignalPoll : std::min(timeout, kWithoutSignalPoll));
  // When fd_ is -1, the poll count of 1 leaves the second entry unwatched.
  pollfd watched[2] = {{listening, POLLIN, 0}, {fd_, POLLIN, 0}};
  (void)::poll(watched, fd_ >= 0 ? 2 : 1, static_cast<int>(bounded.count()));
}

}  // namespace cadra::preview
