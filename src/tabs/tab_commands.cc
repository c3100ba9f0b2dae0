/*
 * Implements the tab commands that pages send. Each command finds the calling web view's window
 * through the host, reads or changes the window's group inside a single registry with_group call,
 * and talks to the host only after that lock is released, to select, close, emit or lay out.
 * Locked steps return small variants (an Error, Nothing, or a label or plan), so refusals and
 * no-ops are decided under the lock and acted on outside it. Closing runs two locked steps with a
 * selection in between, and the second step checks the group again because other commands may have
 * changed it in the meantime.
 */
#include "tabs/tab_commands.h"

#include <algorithm>
#include <variant>

#include "tabs/tab_snapshot.h"
#include "tabs/tab_title.h"
#include "tabs/tabbed_window.h"

namespace cadra::tabs {

namespace {

using Json = nlohmann::ordered_json;

Error no_tabs() { return error(std::string(no_tabs_error)); }

// Maps success to JSON null and passes the host's or registry's error text through unchanged.
CommandAnswer answer(Result<void> result) {
  if (!result) return error(result.error());
  return Json();
}

// Gives the index of the first equal label, or nullopt when it is absent; callers use it both as a
// membership test and as a position.
std::optional<size_t> position_of(const std::vector<std::string>& tabs, std::string_view label) {
  auto found = std::find(tabs.begin(), tabs.end(), label);
  if (found == tabs.end()) return std::nullopt;
  return static_cast<size_t>(found - tabs.begin());
}

// A locked step's outcome: a refusal, nothing to do, or the tab to select.
struct Nothing {};
using Selection = std::variant<Error, Nothing, std::string>;

// An Error is answered as it is, and Nothing answers null. A label is selected outside the lock
// through select_tab, which takes the lock again and answers "Tab is closed" if the tab vanished
// in between.
CommandAnswer select_outcome(const TabContext& context, const std::string& window, Selection outcome) {
  if (auto* refusal = std::get_if<Error>(&outcome)) return *refusal;
  if (auto* label = std::get_if<std::string>(&outcome)) return answer(select_tab(context, window, *label));
  return Json();
}

}  // namespace

std::string notify_script(const nlohmann::ordered_json& target) {
  // dump(-1) gives compact JSON with no indentation. ensure_ascii false keeps non-ASCII characters
  // as they are, and error_handler_t::replace turns invalid UTF-8 in strings into U+FFFD instead
  // of throwing.
  return "window.__CADRA_NOTIFY__ = " + target.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ";";
}

CommandAnswer macos_tabs_state(const TabContext& context, const std::string& webview) {
  std::optional<std::string> window = context.host.window_of_webview(webview);
  if (!window) return no_tabs();
  std::optional<TabSnapshot> snapshot =
      context.registry.with_group(*window, [](TabGroup* group) -> std::optional<TabSnapshot> {
        if (!group) return std::nullopt;
        return tab_snapshot(*group);
      });
  // The host knows the window, but the registry has no group for it.
  if (!snapshot) return no_tabs();
  return snapshot_json(*snapshot);
}

CommandAnswer macos_tabs_new(const TabContext& context, const std::string& webview) {
  std::optional<std::string> window = context.host.window_of_webview(webview);
  if (!window) return no_tabs();
  // An empty extra script; add_tab also selects the new tab.
  return answer(add_tab(context, *window, ""));
}

CommandAnswer macos_tabs_select(const TabContext& context, const std::string& webview, const std::string& id) {
  std::optional<std::string> window = context.host.window_of_webview(webview);
  if (!window) return no_tabs();
  return answer(select_tab(context, *window, id));
}

CommandAnswer macos_tabs_select_index(const TabContext& context, const std::string& webview, int32_t index) {
  std::optional<std::string> window = context.host.window_of_webview(webview);
  if (!window) return no_tabs();
  Selection outcome = context.registry.with_group(*window, [index](TabGroup* group) -> Selection {
    if (!group) return no_tabs();
    const size_t count = group->tabs.size();
    // Guards the count - 1 below, which would wrap for an empty vector.
    if (count == 0) return Nothing{};
    // Any negative index means the last tab. Example: with 3 tabs, index -5 gives position 2, and
    // index 3 gives position 3, which is refused as a no-op below.
    const size_t position = index < 0 ? count - 1 : static_cast<size_t>(index);
    if (position >= count) return Nothing{};
    return group->tabs[position];
  });
  return select_outcome(context, *window, std::move(outcome));
}

CommandAnswer macos_tabs_step(const TabContext& context, const std::string& webview, int32_t delta) {
  std::optional<std::string> window = context.host.window_of_webview(webview);
  if (!window) return no_tabs();
  Selection outcome = context.registry.with_group(*window, [delta](TabGroup* group) -> Selection {
    if (!group) return no_tabs();
    std::optional<size_t> position = position_of(group->tabs, group->selected);
    // A selection that is no longer among the tabs makes the step a no-op.
    if (!position) return Nothing{};
    // Euclidean remainder in 64 bits: any delta wraps as often as it needs.
    const int64_t count = static_cast<int64_t>(group->tabs.size());
    // count is at least 1 because a position was found. Example: position 0, delta -1, count 3
    // gives (-1 % 3 + 3) % 3 = 2, the last tab. An int32 delta cannot overflow the 64-bit sum.
    const int64_t next = ((static_cast<int64_t>(*position) + delta) % count + count) % count;
    return group->tabs[static_cast<size_t>(next)];
  });
  return select_outcome(context, *window, std::move(outcome));
}

CommandAnswer macos_tabs_move(const TabContext& context, const std::string& webview, const std::string& id,
                              uint64_t index) {
  std::optional<std::string> window = context.host.window_of_webview(webview);
  if (!window) return no_tabs();
  std::optional<std::string_view> refusal =
      context.registry.with_group(*window, [&](TabGroup* group) -> std::optional<std::string_view> {
        if (!group) return no_tabs_error;
        std::optional<size_t> position = position_of(group->tabs, id);
        if (!position) return tab_closed_error;
        // The tab is erased before the index is clamped, so the clamp uses the shortened size.
        // Example: moving a in [a,b,c] to index 5 gives target min(5, 2) = 2, which yields
        // [b,c,a].
        group->tabs.erase(group->tabs.begin() + static_cast<ptrdiff_t>(*position));
        const size_t target = static_cast<size_t>(std::min<uint64_t>(index, group->tabs.size()));
        group->tabs.insert(group->tabs.begin() + static_cast<ptrdiff_t>(target), id);
        return std::nullopt;
      });
  if (refusal) return error(std::string(*refusal));
  // Runs only after the lock is released, because notify_tab_strip takes it again.
  notify_tab_strip(context, *window);
  return Json();
}

CommandAnswer macos_tabs_close(const TabContext& context, const std::string& webview,
                               const std::optional<std::string>& id) {
  std::optional<std::string> window = context.host.window_of_webview(webview);
  if (!window) return no_tabs();

  // The first step's decision: the tab to remove, whether it is the window's only tab, and the tab
  // to select before removing it.
  struct Plan {
    std::string target;
    bool last_tab = false;
    std::optional<std::string> neighbour;
  };
  std::variant<Error, Nothing, Plan> planned =
      context.registry.with_group(*window, [&](TabGroup* group) -> std::variant<Error, Nothing, Plan> {
        if (!group) return no_tabs();
        // Without an id, the currently selected tab is closed.
        Plan plan{id.value_or(group->selected)};
        std::optional<size_t> position = position_of(group->tabs, plan.target);
        if (!position) return Nothing{};
        if (group->tabs.size() == 1) {
          plan.last_tab = true;
        } else if (plan.target == group->selected) {
          // The right neighbour if there is one, else the left. Example: closing the selected c in
          // [a,b,c] selects b. position - 1 cannot underflow here because size > 1 and the tab is
          // the last one.
          plan.neighbour = *position + 1 < group->tabs.size() ? group->tabs[*position + 1] : group->tabs[*position - 1];
        }
        return plan;
      });
  if (auto* refusal = std::get_if<Error>(&planned)) return *refusal;
  if (std::holds_alternative<Nothing>(planned)) return Json();
  const Plan& plan = std::get<Plan>(planned);

  host::Host& host = context.host;
  if (plan.last_tab) return answer(host.close_window(*window));
  // The neighbour is shown before the tab is removed. A failure stops the close here, and the
  // group is left untouched.
  if (plan.neighbour)
    if (auto selected = select_tab(context, *window, *plan.neighbour); !selected) return error(selected.error());

  // Other commands may have run since the plan was made: the tab may now be
  // the last one, or selected again. Either way the group keeps a selected
  // tab, and a window is never left without tabs.
  struct Removal {
    bool last_tab = false;
    std::optional<std::string> reselect;
  };
  std::variant<Error, Removal> removed =
      context.registry.with_group(*window, [&](TabGroup* group) -> std::variant<Error, Removal> {
        if (!group) return no_tabs();
        auto& tabs = group->tabs;
        // With each label held once, this is true when the target is the only tab left. The window
        // is then closed rather than left empty.
        if (std::all_of(tabs.begin(), tabs.end(), [&](const std::string& tab) { return tab == plan.target; }))
          return Removal{true, std::nullopt};
        // The target's old position, taken before erasing, picks the tab that slides into its
        // place. If the target is already gone, first is the size and the min picks the last tab.
        const size_t first = position_of(tabs, plan.target).value_or(tabs.size());
        std::erase(tabs, plan.target);
        // Dropping the title and session entries keeps both maps limited to current tabs.
        group->titles.erase(plan.target);
        group->sessions.erase(plan.target);
        Removal removal;
        // Only when the removed tab is still the selection, for example after another command
        // reselected it, is a replacement chosen. Example: removing selected b at position 1 from
        // [a,b,c] gives [a,c] and selects tabs[min(1, 1)] = c.
        if (!position_of(tabs, group->selected)) {
          group->selected = tabs[std::min(first, tabs.size() - 1)];
          removal.reselect = group->selected;
        }
        return removal;
      });
  if (auto* refusal = std::get_if<Error>(&removed)) return *refusal;
  const Removal& removal = std::get<Removal>(removed);
  if (removal.last_tab) return answer(host.close_window(*window));

  // Preview resets go to the blocking pool without waiting, and the web view is closed after that.
  reset_tab_previews(context, plan.target);
  // The web view may already be gone, so closing is skipped rather than reported as a failure.
  if (host.webview_exists(plan.target))
    if (auto closed = host.close_webview(plan.target); !closed) return error(closed.error());
  // The registry already records the new selection, so a failure to show it is ignored.
  if (removal.reselect) (void)select_tab(context, *window, *removal.reselect);
  notify_tab_strip(context, *window);
  return Json();
}

CommandAnswer macos_tabs_set_title(const TabContext& context, const std::string& webview, const std::string& title) {
  std::optional<std::string> window = context.host.window_of_webview(webview);
  if (!window) return no_tabs();
  // Normalized outside the lock, so the locked step only compares and stores.
  std::string normalized = normalize_tab_title(title);
  std::variant<Error, bool> changed =
      context.registry.with_group(*window, [&](TabGroup* group) -> std::variant<Error, bool> {
        if (!group) return no_tabs();
        // A caller that is not a tab of the window, such as the strip, changes nothing and gets
        // null.
        if (!position_of(group->tabs, webview)) return false;
        // A first title counts as a change even when it equals the "Cadra" default the strip
        // already shows.
        auto [entry, inserted] = group->titles.try_emplace(webview, normalized);
        if (inserted) return true;
        if (entry->second == normalized) return false;
        entry->second = std::move(normalized);
        return true;
      });
  if (auto* refusal = std::get_if<Error>(&changed)) return *refusal;
  if (std::get<bool>(changed)) notify_tab_strip(context, *window);
  return Json();
}

CommandAnswer macos_tabs_set_session(const TabContext& context, const std::string& webview,
                                     const std::string& session) {
  std::optional<std::string> window = context.host.window_of_webview(webview);
  if (!window) return no_tabs();
  // Answers true for any window with a group. An empty session is erased even for a caller that is
  // no tab, and a non-empty one is stored only for tabs.
  const bool found = context.registry.with_group(*window, [&](TabGroup* group) {
    if (!group) return false;
    if (session.empty())
      group->sessions.erase(webview);
    else if (position_of(group->tabs, webview))
      group->sessions.insert_or_assign(webview, session);
    return true;
  });
  if (!found) return no_tabs();
  return Json();
}

CommandAnswer macos_tabs_open_session(const TabContext& context, const std::string& webview, const std::string& session,
                                      const nlohmann::ordered_json& target) {
  std::optional<std::string> window = context.host.window_of_webview(webview);
  if (!window) return no_tabs();
  std::variant<Error, Nothing, std::string> showing =
      context.registry.with_group(*window, [&](TabGroup* group) -> std::variant<Error, Nothing, std::string> {
        if (!group) return no_tabs();
        // Tabs are walked in strip order, so the leftmost tab showing the session wins.
        for (const std::string& tab : group->tabs) {
          auto entry = group->sessions.find(tab);
          if (entry != group->sessions.end() && entry->second == session) return tab;
        }
        return Nothing{};
      });
  if (auto* refusal = std::get_if<Error>(&showing)) return *refusal;
  if (auto* tab = std::get_if<std::string>(&showing)) {
    (void)context.host.emit_to(*tab, "macos-tabs-notify", target);
    return answer(select_tab(context, *window, *tab));
  }
  // The new tab's page gets the target through the injected script, because it cannot receive the
  // event before it loads.
  return answer(add_tab(context, *window, notify_script(target)));
}

}  // namespace cadra::tabs
