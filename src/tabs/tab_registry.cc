/*
 * Stores and removes window groups under the registry lock, and provides the single registry the
 * program uses.
 */
#include "tabs/tab_registry.h"

namespace cadra::tabs {

void TabRegistry::store_group(const std::string& window, TabGroup group) {
  std::lock_guard lock(groups_mutex_);
  groups_.insert_or_assign(window, std::move(group));
}

// Moves the group out so the caller can act on its tabs, for example resetting previews, after the
// lock is released.
std::optional<TabGroup> TabRegistry::remove_group(std::string_view window) {
  std::lock_guard lock(groups_mutex_);
  auto found = groups_.find(window);
  if (found == groups_.end()) return std::nullopt;
  TabGroup group = std::move(found->second);
  groups_.erase(found);
  return group;
}

TabRegistry& tab_registry() {
  // A function-local static, so it is initialized once, on first use, and safely across threads.
  static TabRegistry registry;
  return registry;
}

}  // namespace cadra::tabs
