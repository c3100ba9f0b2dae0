#pragma once
// The plugins of the application, in registration order. A plugin has a
// name, and optionally a command handler, a setup step run once when the
// application is built, and a script for the pages it shows.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capability.h"
#include "app/command_call.h"
#include "util/result.h"

namespace cadra::app {

// The framework layer's own name; plugins may not take it, nor "core".
inline constexpr std::string_view kFrameworkName = "cadra-host";

// Handles a plugin command that passed the capability check; `grant` names
// the plugin, the command (without the plugin part) and its scope.
// Returns false when the plugin has no such command: the call must be left
// untouched and unanswered, and the router answers it as not found.
// Returns true once the handler has taken the call: it has answered it, or
// moved it on to work that will.
using PluginCommandHandler = std::function<bool(CommandCall& call, const Grant& grant)>;

struct PluginInitScript {
  std::string source;
  // True: top documents only; false: every frame as well.
  bool top_document_only = true;
};

struct Plugin {
  std::string name;
  PluginCommandHandler handler;         // none: no command is handled
  std::function<Result<void>()> setup;  // none: nothing to set up
  std::optional<PluginInitScript> init_script;
  // The commands whose handler gets the call's JSON text unparsed (JsonText)
  // and reads it itself; the others get the parsed value.
  std::vector<std::string> text_commands;

  bool takes_json_text(std::string_view command) const {
    return std::find(text_commands.begin(), text_commands.end(), command) != text_commands.end();
  }
};

class PluginRegistry {
 public:
  // Adds a plugin after those already registered. A reserved name is a
  // fatal stop whose message begins "valid plugin".
  void add(Plugin plugin);

  const Plugin* find(std::string_view name) const;
  const std::vector<Plugin>& plugins() const { return plugins_; }

  // Runs the setup steps in registration order; the first failure ends the
  // run with its text.
  Result<void> run_setup_steps() const;

 private:
  std::vector<Plugin> plugins_;
};

}  // namespace cadra::app
