#pragma once
// How often a window may give the user's browser an address of another
// origin that one of its pages went to (app_web_view.h): a page must not open
// the browser again and again on its own, as browsers keep pages from opening
// window after window.
//
// - An address the engine calls the user's gesture goes at once, but once
//   for each key or button the user pressed in the window: the engine goes on
//   calling a page's navigations gestures for seconds after one click, so its
//   word alone would let a single click open the browser many times.
// - Any other address goes only when the window has handed nothing over for
//   `kInterval`, and never when it is the address the window handed over
//   last, which the browser shows already.
//
// - Whether an address is the user's gesture is the word of the navigation
//   that went there (NavigationGestures): frames that navigate elsewhere
//   meanwhile do not change it.
//
// The app's own pages open addresses through the opener's URL command, which
// this limit does not concern. Not thread-safe: one owner, one thread.
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace cadra::host {

class HandOffLimit {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kInterval = std::chrono::seconds(5);

  // The user pressed a key or a button in the window.
  void user_input() { input_unspent_ = true; }

  // Whether `url` may go to the browser at `now`; one that may counts as
  // handed over then.
  bool allow(std::string_view url, bool user_gesture, Clock::time_point now) {
    if (user_gesture && input_unspent_) {
      input_unspent_ = false;
    } else if ((last_ && now - *last_ < kInterval) || url == last_url_) {
      return false;
    }
    last_ = now;
    last_url_ = url;
    return true;
  }

 private:
  std::optional<Clock::time_point> last_;
  std::string last_url_;
  bool input_unspent_ = false;
};

// Which addresses a view's navigations went to with the user's gesture, for
// the hand-off of the main frame's address later (when the top-level guard
// makes its load fail, or when its answer is refused). The engine says
// whether a navigation is a gesture only when it asks for the navigation's
// policy, which it asks for every frame without saying which, and the
// failure or the answer of the main frame's load names only its address.
// So each navigation decided as a gesture is kept by its address until a
// hand-off of that address spends it: a frame that navigates elsewhere
// meanwhile takes nothing away, and a redirect the engine calls a gesture
// is kept under its new address.
//
// Not thread-safe: one owner (the view), one thread.
class NavigationGestures {
 public:
  // So many gestures are kept; a page that makes more drops the oldest.
  static constexpr size_t kKept = 32;

  // The engine asks for the policy of a navigation to `url`, of any frame.
  void navigation_decided(std::string_view url, bool user_gesture) {
    if (!user_gesture) return;
    if (kept_.size() == kKept) kept_.pop_front();
    kept_.emplace_back(url);
  }

  // `url` goes to the browser: whether a navigation decided as a gesture
  // went there. The gesture is spent, so a later hand-off of the same
  // address needs a navigation of its own.
  bool hand_over(std::string_view url) {
    for (auto kept = kept_.begin(); kept != kept_.end(); ++kept) {
      if (*kept == url) {
        kept_.erase(kept);
        return true;
      }
    }
    return false;
  }

 private:
  // The addresses of the navigations decided as gestures, oldest first.
  std::deque<std::string> kept_;
};

}  // namespace cadra::host
