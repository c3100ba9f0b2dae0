#pragma once
// The desktop's light or dark preference: the portal setting
// org.freedesktop.appearance color-scheme where a portal answers, else a GTK
// theme whose name says "dark". Nothing when neither tells.
#include <optional>

#include "host/host.h"

namespace cadra::host::gtk {

std::optional<Theme> system_theme();

}  // namespace cadra::host::gtk
