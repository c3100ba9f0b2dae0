#pragma once
// The zoom and build-number commands of other platforms. They have no work on
// this one: the zoom commands always refuse, with a text that tells a page
// whether the scale itself was acceptable, and there is no build number.
#include <nlohmann/json.hpp>

#include "util/result.h"

namespace cadra::app {

Error macos_set_zoom(double scale);
Error mobile_set_zoom(double scale);
nlohmann::ordered_json ios_build_number();

}  // namespace cadra::app
