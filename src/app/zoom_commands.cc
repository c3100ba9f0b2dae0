/*
 * Each zoom command checks its scale against a finite, inclusive range (0.75 to 2.0, or 0.9 to
 * 1.4). Inside the range the answer is an unavailability error; outside it is a range error. The
 * build number is JSON null.
 */
#include "app/zoom_commands.h"

#include <cmath>

namespace cadra::app {

Error macos_set_zoom(double scale) {
  if (std::isfinite(scale) && scale >= 0.75 && scale <= 2.0) {
    return error("This zoom command is only available on macOS");
  }
  return error("Zoom must be between 75% and 200%");
}

Error mobile_set_zoom(double scale) {
  if (std::isfinite(scale) && scale >= 0.9 && scale <= 1.4) {
    return error("Native mobile page zoom is only available on iOS");
  }
  return error("Mobile zoom must be between 90% and 140%");
}

nlohmann::ordered_json ios_build_number() { return nullptr; }

}  // namespace cadra::app
