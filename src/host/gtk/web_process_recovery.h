#pragma once
// Brings a window's pages back when their web process ends: a crash, the
// kernel's out-of-memory kill, the engine's memory-limit kill. The views of
// a window share one process, so they all report its end at once; they are
// handled together, a moment later. First what each dead page held is
// released (its previews), then its app page loads again, which starts a new
// web process; the user loses only the pages' unsaved state.
//
// A process that keeps dying right after it started (RestartBudget) is not
// started again: the window is stopped, shows so, and waits for the user to
// try again. Other windows are not affected by any of this.
//
// Main thread only. The release step may finish on any thread.
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/restart_budget.h"

namespace cadra::host::gtk {

// How long a window's new web process may take to show its first page before
// the window stops as for repeated deaths. A web process starts in well under
// a second, in the sandbox too; a loaded machine (or a sanitizer build) may
// take a few seconds, and its app pages come from memory, so only a process
// that never starts (a bubblewrap that hangs) reaches this.
inline constexpr std::chrono::milliseconds kWebProcessStartBound{10000};

class WebProcessRecovery {
 public:
  struct Actions {
    // Releases what the page of a web view held; calls `done` once, from any
    // thread, when it has finished.
    std::function<void(const std::string& webview, std::function<void()> done)> release;
    // Loads the web view's app page again; does nothing for a view that has gone.
    std::function<void(const std::string& webview)> reload;
    // Tells the user the window stopped and how to go on.
    std::function<void(const std::string& window)> stop;
  };

  explicit WebProcessRecovery(Actions actions) : actions_(std::move(actions)) {}

  // A web view of the window lost its web process.
  void view_lost(const std::string& window, const std::string& webview);
  // The window's web process did not start within its bound and has been
  // ended: the window stops at once, with `webviews` waiting to come back,
  // since a start that hangs would hang again.
  void never_started(const std::string& window, const std::vector<std::string>& webviews);
  // The user asks a stopped window to start again.
  void try_again(const std::string& window);
  void window_gone(const std::string& window);

 private:
  struct WindowState {
    RestartBudget budget;
    std::set<std::string> lost;  // views waiting to come back
    bool scheduled = false;
    bool not_started = false;  // stopped by never_started
  };

  void recover(const std::string& window);
  void bring_back(const std::string& window);

  Actions actions_;
  std::map<std::string, WindowState, std::less<>> windows_;
};

}  // namespace cadra::host::gtk
