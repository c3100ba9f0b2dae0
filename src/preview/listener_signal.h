#pragma once
// Wakes the listeners of a tunnel out of their wait for a new connection: for
// good when the tunnel stops, or in tests to make them look at an injected
// fault. A listener waits on its listening socket and on `fd()` together, so
// it reports a new connection the moment it arrives and stops at once.
//
// Threads: any thread may stop or wake; listeners read `stopped()` and wait
// on `fd()`. After stop() the descriptor stays readable for good, so every
// listener of the tunnel sees it.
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

  // One extra wake for each of the tunnel's two listeners. Only tests call it.
  void wake_for_test();

  // Waits until `listening` is readable or in error, the signal fires, or
  // `timeout` passes (a negative timeout waits without end). Takes one test
  // wake-up if that is what ended the wait. When the process had no
  // descriptor left for the signal, waits at most 20 ms at a time so that a
  // stop is still seen.
  void wait(int listening, std::chrono::milliseconds timeout) const;

 private:
  int fd_;
  std::atomic<bool> stopped_{false};
};

}  // namespace cadra::preview
