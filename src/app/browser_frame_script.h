#pragma once
// The frame script, given to every frame of every web view; generated at
// build time from web/js/preview/browser-frame-script.js, byte for byte the
// text the in-app preview page evaluates.
#include <string_view>

namespace cadra::app {

extern const std::string_view kBrowserFrameScript;

}  // namespace cadra::app
