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
// The app's own pages open addresses through the opener's URL command, which
// this limit does not concern. Not thread-safe: one owner, one thread.
#include <chrono>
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

}  // namespace cadra::host
