#pragma once
// The tab registry: for every tabbed window, its tabs in strip order, the
// selected tab, the tabs' titles and sessions, and its fullscreen state; and
// the process-wide counters that number tabs and extra windows.
//
// Threads: any. The registry's lock is held only inside with_group,
// store_group and remove_group; callers must never call into the host, or
// reset previews, from inside with_group. Two operations on one window may
// therefore interleave between their locked steps, so each step looks the
// group up again.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cadra::tabs {

// One tabbed window. Invariants after every operation: `tabs` is not empty
// and holds each label once, `selected` is one of `tabs`, and `titles` and
// `sessions` only have entries of tabs.
struct TabGroup {
  std::vector<std::string> tabs;  // web-view labels, left to right
  std::string selected;
  std::map<std::string, std::string, std::less<>> titles;
  std::map<std::string, std::string, std::less<>> sessions;
  bool fullscreen = false;
};

class TabRegistry {
 public:
  // Runs `f` with the window's group, or nullptr when the window has none,
  // under the registry lock, and returns what `f` returns.
  template <class F>
  auto with_group(std::string_view window, F&& f) {
    std::lock_guard lock(groups_mutex_);
    auto found = groups_.find(window);
    return f(found == groups_.end() ? static_cast<TabGroup*>(nullptr) : &found->second);
  }

  // Stores the group under the window's label, replacing any group there.
  void store_group(const std::string& window, TabGroup group);
  std::optional<TabGroup> remove_group(std::string_view window);

  // Numbers from 1, never reused, unique across threads.
  uint64_t next_tab_number() { return tab_counter_.fetch_add(1) + 1; }
  uint64_t next_window_number() { return window_counter_.fetch_add(1) + 1; }

 private:
  std::mutex groups_mutex_;  // guards groups_
  std::map<std::string, TabGroup, std::less<>> groups_;
  std::atomic<uint64_t> tab_counter_{0};
  std::atomic<uint64_t> window_counter_{0};
};

// The registry of the running program.
TabRegistry& tab_registry();

}  // namespace cadra::tabs
