/*
 * Copies a group into a TabSnapshot and turns that into the JSON the strip page receives.
 * tab_snapshot runs inside with_group, and the copy lets snapshot_json build the JSON after the
 * lock is released.
 */
#include "tabs/tab_snapshot.h"

namespace cadra::tabs {

TabSnapshot tab_snapshot(const TabGroup& group) {
  TabSnapshot snapshot;
  for (const std::string& label : group.tabs) {
    auto title = group.titles.find(label);
    // A tab with no stored title is shown as "Cadra".
    snapshot.tabs.push_back({label, title == group.titles.end() ? "Cadra" : title->second});
  }
  snapshot.selected = group.selected;
  snapshot.fullscreen = group.fullscreen;
  return snapshot;
}

nlohmann::ordered_json snapshot_json(const TabSnapshot& snapshot) {
  nlohmann::ordered_json tabs = nlohmann::ordered_json::array();
  for (const TabSnapshot::Tab& tab : snapshot.tabs) tabs.push_back({{"id", tab.id}, {"title", tab.title}});
  // ordered_json keeps keys in insertion order: tabs, selected, fullscreen.
  return {{"tabs", std::move(tabs)}, {"selected", snapshot.selected}, {"fullscreen", snapshot.fullscreen}};
}

}  // namespace cadra::tabs
