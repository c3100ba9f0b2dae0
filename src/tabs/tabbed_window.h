#pragma once
// The native operations of a tabbed window: installing its strip, adding,
// selecting and laying out tabs, telling the strip, focusing the selected
// tab, and following the window's events.
//
// Windows and web views are addressed by label and looked up through the
// host when needed; a label whose web view is gone is skipped. The registry
// lock is never held across a call into the host or a preview reset.
#include <string>
#include <string_view>

#include "host/host.h"
#include "tabs/tab_context.h"
#include "util/result.h"

namespace cadra::tabs {

inline constexpr std::string_view no_tabs_error = "This window has no tabs";
inline constexpr std::string_view tab_closed_error = "Tab is closed";

// "tab-strip-" + the window's label.
std::string strip_label(std::string_view window);

// Makes the window a tabbed window: its own web view becomes the first,
// selected tab and gets the focus, and the strip "tab-strip-<window>"
// showing "tabs.html" is created above it. A group already stored for the
// window is replaced. No snapshot is sent: the strip asks for the state once
// it listens. Fails with the host's error.
Result<void> install_tab_strip(const TabContext& context, const std::string& window, const std::string& own_webview);

// Opens "tab-<n>" showing "index.html" at the right end of the strip and
// selects it. `extra_script` runs right after the theme script.
Result<void> add_tab(const TabContext& context, const std::string& window, const std::string& extra_script);

// Shows and focuses the tab, hides the one selected before, tells the strip.
// Fails with "This window has no tabs", "Tab is closed" or the text of a
// failure to show the tab (the registry then keeps the new selection).
Result<void> select_tab(const TabContext& context, const std::string& window, const std::string& label);

// Sends the group's snapshot as "macos-tabs" to the window's strip only.
// Every failure is dropped.
void notify_tab_strip(const TabContext& context, const std::string& window);

void focus_selected_tab(const TabContext& context, const std::string& window);

// Lays out the strip and every tab, hidden ones included.
void relayout_tabs(const TabContext& context, const std::string& window);

void reset_tab_previews(const TabContext& context, const std::string& label);

// The window-event listener that install_tab_strip registers: resizes and
// scale changes lay the window out again (a change of fullscreen state is
// sent to the strip); destruction drops the group and resets the previews
// of all its tabs.
void on_tabbed_window_event(const TabContext& context, const std::string& window, const host::WindowEvent& event);

}  // namespace cadra::tabs
