#include "host/gtk/web_process_recovery.h"

#include "host/gtk/main_thread.h"

namespace cadra::host::gtk {

void WebProcessRecovery::view_lost(const std::string& window, const std::string& webview) {
  WindowState& state = windows_[window];
  state.lost.insert(webview);
  if (state.scheduled || state.budget.spent() || state.not_started) return;
  // The other views of the process report its end in the same turn of the
  // loop: one death, handled once for all of them.
  state.scheduled = true;
  post_to_main([this, window] { recover(window); });
}

void WebProcessRecovery::recover(const std::string& window) {
  auto found = windows_.find(window);
  if (found == windows_.end()) return;
  WindowState& state = found->second;
  state.scheduled = false;
  if (!state.budget.allow_restart(RestartBudget::Clock::now())) {
    actions_.stop(window);
    return;
  }
  bring_back(window);
}

void WebProcessRecovery::bring_back(const std::string& window) {
  std::set<std::string> lost = std::move(windows_[window].lost);
  windows_[window].lost.clear();
  for (const std::string& webview : lost) {
    // A page that loads again may open its previews again at once, on the
    // same ports: the old ones must be gone first.
    actions_.release(webview, [this, webview] {
      post_to_main([this, webview] { actions_.reload(webview); });
    });
  }
}

void WebProcessRecovery::never_started(const std::string& window, const std::vector<std::string>& webviews) {
  WindowState& state = windows_[window];
  state.lost.insert(webviews.begin(), webviews.end());
  state.not_started = true;
}

void WebProcessRecovery::try_again(const std::string& window) {
  auto found = windows_.find(window);
  if (found == windows_.end()) return;
  found->second.not_started = false;
  found->second.budget.reset();
  (void)found->second.budget.allow_restart(RestartBudget::Clock::now());
  bring_back(window);
}

void WebProcessRecovery::window_gone(const std::string& window) { windows_.erase(window); }

}  // namespace cadra::host::gtk
