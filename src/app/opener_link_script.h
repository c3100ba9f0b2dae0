#pragma once
// The opener plugin's page script (top documents only), generated at configure
// time from opener_link_script.js.
#include <string_view>

namespace cadra::app {

extern const std::string_view kOpenerLinkScript;

}  // namespace cadra::app
