#pragma once
// The frame script, given to every frame of every web view; generated at
// configure time from web/js/preview/browser-frame-script.js, the same text
// the in-app preview page evaluates.
#include <string_view>

namespace cadra::app {

extern const std::string_view kBrowserFrameScript;

}  // namespace cadra::app
