#pragma once
// Wakes the listeners of a tunnel out of their wait for a new connection: for
// good when the tunnel stops, or in tests to make them look at an injected
// fault. A listener waits on its listening socket and on `fd()` together, so
// it reports a new connection the moment it arrives and stops at once.
//
// Threads: any thread may stop or wake; listeners read `stopped()` and wait.
// The signal is never consumed by a waiter: after stop() it stays raised for
// good, so every listener of the tunnel sees it.
#include <atomic>
#include <chrono>

namespace cadra::preview {

class ListenerSignal {
 public:
  ListenerSignal();
  ~ListenerSignal();
  ListenerSignal(const ListenerSignal&) = delete;
  ListenerSignal& operator=(const ListenerSignal&) = delete;

  void stop();
  bool stopped() const { return stopped_.load(); }

  // Raises the signal without stopping, so that every listener looks at its
  // injected fault, until quiet_for_test() lowers it again. Only tests call
  // these; meanwhile the listeners do not wait.
  void wake_for_test();
  void quiet_for_test();

  // Waits until `listening` is readable or in error, the signal is raised, or
  // `timeout` passes (a negative timeout waits without end). When the process
  // had no descriptor left for the signal, waits at most 20 ms at a time so
  // that a stop is still seen.
  void wait(int listening, std::chrono::milliseconds timeout) const;

 private:
  const int fd_;  // an eventfd, or -1
  std::atomic<bool> stopped_{false};
};

}  // namespace cadra::preview
