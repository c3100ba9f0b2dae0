#pragma once
// The web view of an app page: its scripts, settings and web process, and
// the rule that keeps it on the app.
//
// The views of one window (its own, the strip, the tabs) share one web
// process as related views; each has its own user content manager and
// settings. A page of another origin never shows at top level, and no page
// gets a window of its own: such addresses go to a callback instead, and the
// view keeps its page. Main thread only.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace cadra::host::gtk {

// A script given to every web view the host creates.
struct PageScript {
  std::string source;
  bool top_frame_only = true;
};

inline constexpr std::string_view kAppPrefix = "cadra://localhost/";

// A document of the app origin: an app page, or a blob an app page made.
bool is_app_address(std::string_view url);

// Called with an address of another origin that the view was asked to show
// at top level, or that its page asked to open in a new window with the
// user's gesture; `user_gesture` says whether the engine called a navigation
// to that address, or the new window, the user's gesture (hand_off_limit.h).
using ForeignAddress = std::function<void(const char* url, bool user_gesture)>;

struct AppWebViewSetup {
  WebKitWebContext* context = nullptr;
  // A live view of the same window, whose web process the new view shares;
  // none for the first view of a window, which starts a process of its own.
  WebKitWebView* related = nullptr;
  const std::vector<PageScript>* scripts = nullptr;
  std::string init_script;  // top document only, after `scripts`
  Rgba background;
  ForeignAddress foreign;
  // Called when the user presses a key or a button in the view.
  std::function<void()> user_input;
  // The rule that blocks top-level loads of other sites before they send
  // anything (top_level_guard.h); without it they are refused on their answer.
  WebKitUserContentFilter* top_level_guard = nullptr;
};

// A new, floating web view that has not loaded anything yet.
WebKitWebView* new_app_web_view(const AppWebViewSetup& setup);

}  // namespace cadra::host::gtk
