#pragma once
// The tab commands that pages send. Each works on the window of the calling
// web view (`webview`), so the strip and every tab of a window drive the
// same group. They run on worker threads, answer JSON null unless stated,
// and fail with "This window has no tabs" when the calling window has no
// group, "Tab is closed" where stated, or the host's error text.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tabs/tab_context.h"
#include "util/result.h"

namespace cadra::tabs {

using CommandAnswer = Result<nlohmann::ordered_json>;

// "window.__CADRA_NOTIFY__ = " + the target as compact JSON + ";".
std::string notify_script(const nlohmann::ordered_json& target);

// Answers the window's TabSnapshot.
CommandAnswer macos_tabs_state(const TabContext& context, const std::string& webview);
CommandAnswer macos_tabs_new(const TabContext& context, const std::string& webview);
// "Tab is closed" for an id that is not a tab of the window.
CommandAnswer macos_tabs_select(const TabContext& context, const std::string& webview, const std::string& id);
// A negative index selects the last tab; one beyond the last does nothing.
CommandAnswer macos_tabs_select_index(const TabContext& context, const std::string& webview, int32_t index);
// Moves the selection by delta, wrapping around at both ends.
CommandAnswer macos_tabs_step(const TabContext& context, const std::string& webview, int32_t delta);
// Moves the tab to the index (the right end when beyond it); "Tab is closed"
// for an unknown id.
CommandAnswer macos_tabs_move(const TabContext& context, const std::string& webview, const std::string& id,
                              uint64_t index);
// Closes the tab (the selected one without id); its right neighbour, or its
// left one at the end, takes the selection. Closing the last tab closes the
// window. An unknown id does nothing.
CommandAnswer macos_tabs_close(const TabContext& context, const std::string& webview,
                               const std::optional<std::string>& id);
// Sets the calling tab's title (see normalize_tab_title); the strip hears of
// it only when it changed. From a web view that is no tab: nothing.
CommandAnswer macos_tabs_set_title(const TabContext& context, const std::string& webview, const std::string& title);
// Records the session the calling tab shows; "" removes the record.
CommandAnswer macos_tabs_set_session(const TabContext& context, const std::string& webview, const std::string& session);
// Selects the leftmost tab that shows the session and sends it
// "macos-tabs-notify" with the target; otherwise opens a new tab whose page
// finds the target in window.__CADRA_NOTIFY__.
CommandAnswer macos_tabs_open_session(const TabContext& context, const std::string& webview, const std::string& session,
                                      const nlohmann::ordered_json& target);

}  // namespace cadra::tabs
