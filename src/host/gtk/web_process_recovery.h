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
#include <functional>
#include <map>
#include <set>
#include <string>

#include "host/restart_budget.h"

namespace cadra::host::gtk {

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
  // The user asks a stopped window to start again.
  void try_again(const std::string& window);
  void window_gone(const std::string& window);

 private:
  struct WindowState {
    RestartBudget budget;
    std::set<std::string> lost;  // views waiting to come back
    bool scheduled = false;
  };

  void recover(const std::string& window);
  void bring_back(const std::string& window);

  Actions actions_;
  std::map<std::string, WindowState, std::less<>> windows_;
};

}  // namespace cadra::host::gtk
