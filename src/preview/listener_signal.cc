#include "preview/listener_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace cadra::preview {
namespace {

// Far more than any number of reads a stopped tunnel's listeners make.
constexpr uint64_t kStopCount = uint64_t{1} << 40;
constexpr auto kWithoutSignalPoll = std::chrono::milliseconds(20);

}  // namespace

ListenerSignal::ListenerSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

ListenerSignal::~ListenerSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void ListenerSignal::stop() {
  stopped_.store(true);
  if (fd_ >= 0) (void)::eventfd_write(fd_, kStopCount);
}

void ListenerSignal::wake_for_test() {
  if (fd_ >= 0) (void)::eventfd_write(fd_, 2);
}

void ListenerSignal::wait(int listening, std::chrono::milliseconds timeout) const {
  if (stopped()) return;
  auto bounded = fd_ >= 0 ? timeout : (timeout.count() < 0 ? kWithoutSignalPoll : std::min(timeout, kWithoutSignalPoll));
  pollfd watched[2] = {{listening, POLLIN, 0}, {fd_, POLLIN, 0}};
  int ready = ::poll(watched, fd_ >= 0 ? 2 : 1, static_cast<int>(bounded.count()));
  if (ready > 0 && (watched[1].revents & POLLIN) && !stopped()) {
    eventfd_t taken;
    (void)::eventfd_read(fd_, &taken);
  }
}

}  // namespace cadra::preview
