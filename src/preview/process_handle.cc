#include "preview/process_handle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace cadra::preview {

std::optional<ProcessHandle> ProcessHandle::open(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return std::nullopt;
  return ProcessHandle(static_cast<int>(fd));
}

ProcessHandle::~ProcessHandle() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ProcessHandle::kill_and_wait(std::chrono::milliseconds limit) const {
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) < 0) return false;
  // A pidfd becomes readable when its process has exited (also while it is
  // an unreaped zombie, whose sockets are closed already).
  pollfd exited{pidfd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&exited, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace cadra::preview
