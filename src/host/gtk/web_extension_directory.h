#pragma once
// Where the page bridge's web process extension lives: "web-extensions"
// beside the executable in the build tree, else lib/cadra/web-extensions
// under the installation prefix (the executable being in its bin folder).
#include <string>

#include "util/result.h"

namespace cadra::host::gtk {

inline constexpr char kBridgeExtensionFile[] = "cadra-bridge.so";

// The folder that holds the extension, or a text naming the folders looked
// in when neither holds it.
Result<std::string> web_extension_directory();

}  // namespace cadra::host::gtk
