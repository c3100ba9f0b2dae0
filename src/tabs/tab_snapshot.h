#pragma once
// What the tab strip page shows of one group: the payload of "macos-tabs"
// and the answer of `macos_tabs_state`.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tabs/tab_registry.h"

namespace cadra::tabs {

struct TabSnapshot {
  struct Tab {
    std::string id;
    std::string title;
  };
  std::vector<Tab> tabs;
  std::string selected;
  bool fullscreen = false;
};

// A tab without a title of its own is shown as "Cadra".
TabSnapshot tab_snapshot(const TabGroup& group);

// {"tabs":[{"id","title"}...],"selected","fullscreen"}, keys in this order.
nlohmann::ordered_json snapshot_json(const TabSnapshot& snapshot);

}  // namespace cadra::tabs
