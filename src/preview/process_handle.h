#pragma once
// A handle on one running process (a pidfd). Holding it pins the identity of
// the process: a signal sent through it can never reach another process that
// later got the same id.
#include <chrono>
#include <cstdint>
#include <optional>

namespace cadra::preview {

class ProcessHandle {
 public:
  // None when no such process exists or it cannot be opened.
  static std::optional<ProcessHandle> open(uint32_t pid);

  ProcessHandle(ProcessHandle&& other) noexcept : pidfd_(other.pidfd_) { other.pidfd_ = -1; }
  ProcessHandle& operator=(ProcessHandle&&) = delete;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  // Sends SIGKILL and waits until the process has exited, at most `limit`.
  // False when the signal was refused or the process outlived the limit.
  bool kill_and_wait(std::chrono::milliseconds limit) const;

 private:
  explicit ProcessHandle(int pidfd) : pidfd_(pidfd) {}
  int pidfd_;
};

}  // namespace cadra::preview
