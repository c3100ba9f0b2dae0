#pragma once
// Which plugin commands pages may call: the permission manifests of every
// plugin known to the build, the application's one capability, the table
// both resolve into, and the check made for every page call before any
// command runs. All of it is data fixed at build time and read-only at run
// time, so any thread may read it without locks.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_call.h"
#include "util/result.h"

namespace cadra::app {

// --- manifests

struct Permission {
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  // Values such as {"url": "https://*"}.
  std::vector<nlohmann::json> scope_allow;
  std::vector<nlohmann::json> scope_deny;
};

struct PermissionSet {
  std::string description;
  // Identifiers of this manifest, or "<manifest>:<identifier>" of another.
  std::vector<std::string> permissions;
};

struct Manifest {
  std::optional<PermissionSet> default_set;  // the set named "default"
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;  // named sets besides the default
};

// Keyed by plugin name; the framework's built-in plugins are "core:<name>",
// and "core" itself holds only a default set.
using ManifestMap = std::map<std::string, Manifest>;

// --- the capability

struct PermissionGrant {
  std::string identifier;  // "<manifest>:<permission or set>"
  std::vector<nlohmann::json> scope_allow;
  std::vector<nlohmann::json> scope_deny;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // window-label patterns
  bool local_pages_only = true;
  std::vector<PermissionGrant> permissions;
};

// --- the resolved table

struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct GrantRecord {
  std::vector<std::string> windows;  // window-label patterns
  bool local_pages_only = true;
  std::optional<uint32_t> scope_id;
};

struct GrantedCommand {
  std::string plugin;
  std::string command;
  bool framework_plugin = false;  // one of the framework's built-in plugins
  std::vector<GrantRecord> records;
};

struct ResolvedCapability {
  // Keyed by the full name "plugin:<plugin>|<command>".
  std::map<std::string, GrantedCommand, std::less<>> commands;
  std::map<uint32_t, CommandScope> scopes;
};

// Resolves the capability against the manifests. The data is the build's
// own, so an identifier that names nothing is a fatal stop.
ResolvedCapability resolve_capability(const ManifestMap& manifests, const Capability& capability);

// The build's data: the 15 manifests, the one capability, and their
// resolution (made once, on first use).
ManifestMap app_manifests();
Capability app_capability();
const ResolvedCapability& resolved_app_capability();

// --- the check

// What a call that passed the check may do. For an application command the
// plugin and command are empty and there is no scope. `scope` points into the
// resolved table, which outlives every call.
struct Grant {
  std::string plugin;
  std::string command;
  bool framework_plugin = false;
  const CommandScope* scope = nullptr;
};

// Checks one page call, named as sent:
// - "plugin:<plugin>|<command>" passes only when the table has that name and
//   one of its records matches the caller's window label and page origin;
//   otherwise "Command <name> not allowed by ACL".
// - any other name is an application command: it passes from a local page
//   and is refused with the same text from any other.
Result<Grant> check_call(const ResolvedCapability& capability, std::string_view command, const CallOrigin& origin);

// Whether a scope lets `url` through: no denied value matches it and an
// allowed value {"url": pattern} does (`*` matches any run of characters).
bool scope_allows_url(const CommandScope& scope, std::string_view url);

}  // namespace cadra::app
