#pragma once
// The bytes of one web process's calls that the program has taken and not
// yet answered (held_calls.h), counted over every link the process opens.
// Each of its links adds what it takes; an answer takes its share off,
// whether or not the link that took the call still lives, so a process that
// asks for a new link (or opens one through each of its pages) finds the sum
// its earlier links left and cannot raise the bound by linking again. While
// the sum is at the bound every link of the process waits; the answer that
// brings it below wakes them all.
//
// The program cannot ask the engine which web process shows a view, but the
// web views of one window are related views that share one web process, so
// the window a link was asked for through names its process: HeldAccounts
// hands every link opened through a view of the same window the same
// account. That is sound on every road a window's process takes:
// - a window's web process that dies is replaced by a new one for the same
//   window, whose links join the account while the dead process's calls are
//   still held: the program's memory for the window stays bounded, and the
//   new process waits at worst for those calls' answers;
// - an account outlives its window and its links while calls it counts are
//   held (their answers keep it), and a window opened later under the same
//   label joins it until then: the bound only tightens;
// - an account that no link and no held call keeps goes, and the next link
//   of that window starts a new one from 0.
//
// Main thread only, but for the last reference: the account may go on any
// thread that drops an answer's share, and touches nothing else as it goes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/bridge/held_calls.h"

namespace cadra::host::bridge {

class HeldAccount {
 public:
  // `bound` is kProcessHeldBytes but in tests.
  explicit HeldAccount(size_t bound = kProcessHeldBytes) : bound_(bound) {}

  // Whether the sum is at the bound: no further call is to be read.
  bool full() const { return held_ >= bound_; }
  size_t held() const { return held_; }

  void take(size_t bytes) { held_ += bytes; }
  // An answered call's bytes leave; once the sum is below the bound, the
  // links that wait are woken, each once.
  void release(size_t bytes);

  // Wakes `waiter` (a link's number) by `wake` once the sum falls below the
  // bound; a waiter that asks again replaces its former wish.
  void wait_for_room(uint64_t waiter, std::function<void()> wake);
  // The waiter has ended and waits no more.
  void forget(uint64_t waiter) { waiting_.erase(waiter); }

 private:
  const size_t bound_;
  size_t held_ = 0;
  std::unordered_map<uint64_t, std::function<void()>> waiting_;
};

// One taken call's bytes in its process's account, from the moment a link
// takes the call until its answer releases them, once, on the main thread.
struct HeldShare {
  std::shared_ptr<HeldAccount> account;
  size_t bytes = 0;

  void release() const { account->release(bytes); }
};

// The account of each window's web process, by window label.
class HeldAccounts {
 public:
  // The live account of the window's process, or a new one.
  std::shared_ptr<HeldAccount> join(std::string_view window);

 private:
  std::unordered_map<std::string, std::weak_ptr<HeldAccount>> accounts_;
};

}  // namespace cadra::host::bridge
