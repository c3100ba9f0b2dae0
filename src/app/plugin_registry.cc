/*
 * Keeps plugins in a vector in registration order and stops fatally on reserved names. find is a
 * linear scan returning the first match, so a later plugin with a duplicate name is unreachable
 * through it.
 */
#include "app/plugin_registry.h"

#include <utility>

#include "util/fatal.h"

namespace cadra::app {

void PluginRegistry::add(Plugin plugin) {
  if (plugin.name == "core" || plugin.name == kFrameworkName) {
    fatal("valid plugin name required: \"core\" and \"" + std::string(kFrameworkName) + "\" are reserved, got \"" +
          plugin.name + "\"");
  }
  plugins_.push_back(std::move(plugin));
}

const Plugin* PluginRegistry::find(std::string_view name) const {
  for (const auto& plugin : plugins_) {
    if (plugin.name == name) return &plugin;
  }
  return nullptr;
}

Result<void> PluginRegistry::run_setup_steps() const {
  for (const auto& plugin : plugins_) {
    // Plugins without a setup step are skipped.
    if (!plugin.setup) continue;
    auto done = plugin.setup();
    if (!done) return error(done.error());
  }
  return {};
}

}  // namespace cadra::app
