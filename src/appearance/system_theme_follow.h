#pragma once
// The preference "system": the appearance takes the desktop's light or dark
// theme, at start-up and each time the desktop switches while the program
// runs.
#include "appearance/appearance.h"
#include "host/host.h"
#include "host/state_store.h"

namespace cadra::appearance {

// With the preference "system", sets the mode to the system theme of the
// first window and the colours to that mode's palette; the preference stays
// "system". Nothing changes for another preference, without a window, or
// when the system gives no theme.
void resolve_system_preference(host::Host& host, Appearance& appearance);

// Runs on the main thread when the desktop switched between light and dark.
// While the stored preference is "system", resolves the stored appearance
// again (in memory only: the file keeps what a page last chose), applies it
// natively (the application's and windows' theme, backgrounds, caption), and
// when the mode changed announces "cadra-theme" with "system" so that every
// page resolves its theme again. With "dark" or "light" nothing happens.
void follow_system_theme(host::Host& host, const host::StateStore& store);

}  // namespace cadra::appearance
