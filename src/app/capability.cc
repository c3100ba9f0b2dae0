/*
 * Turns the build's permission manifests and its one capability into a flat table of plugin
 * commands, then checks each page call against that table. resolve_capability expands each grant
 * recursively through default and named sets into concrete permissions. It records, per command,
 * which window patterns, page origin and scope may call it, then drops every command denied
 * anywhere. check_call looks the full command name up and takes the first record that matches the
 * caller. scope_allows_url then tests a URL against the scope that record points to.
 */
#include "app/capability.h"

#include <set>
#include <utility>

#include "app/glob_pattern.h"
#include "util/fatal.h"

namespace cadra::app {
namespace {

// Page calls to plugin commands arrive named "plugin:<plugin>|<command>"; any name without this
// prefix is an application command.
constexpr std::string_view kPluginPrefix = "plugin:";
// Manifests of the framework's built-in plugins are named "core:<name>". The prefix is stripped to
// get the plugin name and also sets framework_plugin.
constexpr std::string_view kFrameworkPrefix = "core:";

// One concrete permission reached by expansion, with the manifest it was found in. The pointer
// refers into the ManifestMap, which must outlive it.
struct ResolvedPermission {
  std::string manifest;
  const Permission* permission;
};

// Splits "<manifest>:<identifier>" at its last colon; an identifier without
// one belongs to `current_manifest`.
std::pair<std::string, std::string> split_identifier(std::string_view identifier, std::string_view current_manifest) {
  // rfind keeps any colons of the manifest name: "core:window:allow-start-dragging" splits into
  // "core:window" and "allow-start-dragging".
  auto colon = identifier.rfind(':');
  if (colon == std::string_view::npos) return {std::string(current_manifest), std::string(identifier)};
  return {std::string(identifier.substr(0, colon)), std::string(identifier.substr(colon + 1))};
}

// Appends every permission an identifier names: the permission itself, or each member of "default"
// or of a named set, expanded in turn. A member without a colon stays in the set's own manifest,
// so "core:default" reaches "core:path:default", whose "allow-basename" resolves inside
// "core:path". Duplicates are kept.
void expand(const ManifestMap& manifests, const std::string& manifest_name, const std::string& identifier,
            std::vector<ResolvedPermission>& out) {
  auto manifest = manifests.find(manifest_name);
  if (manifest == manifests.end()) fatal("capability names an unknown plugin manifest: " + manifest_name);
  const PermissionSet* set = nullptr;
  // "default" is looked up only as the default set, never among permissions or named sets.
  if (identifier == "default") {
    if (manifest->second.default_set) set = &*manifest->second.default_set;
  } else if (auto permission = manifest->second.permissions.find(identifier);
             permission != manifest->second.permissions.end()) {
    // A direct permission ends the expansion, and it is found before a named set of the same
    // identifier.
    out.push_back({manifest_name, &permission->second});
    return;
  } else if (auto named = manifest->second.sets.find(identifier); named != manifest->second.sets.end()) {
    set = &named->second;
  }
  if (!set) fatal("capability names an unknown permission: " + manifest_name + ":" + identifier);
  for (const auto& member : set->permissions) {
    auto [member_manifest, member_identifier] = split_identifier(member, manifest_name);
    expand(manifests, member_manifest, member_identifier, out);
  }
}

// "core:window" becomes "window"; a plugin manifest such as "opener" is kept as it is.
std::string plugin_of_manifest(std::string_view manifest) {
  if (manifest.starts_with(kFrameworkPrefix)) manifest.remove_prefix(kFrameworkPrefix.size());
  return std::string(manifest);
}

std::string full_command_name(std::string_view plugin, std::string_view command) {
  return std::string(kPluginPrefix) + std::string(plugin) + "|" + std::string(command);
}

Error not_allowed(std::string_view command) { return error("Command " + std::string(command) + " not allowed by ACL"); }

// A record matches only when its local-page rule holds and one of its patterns globs the caller's
// window label. A record with no patterns matches nothing.
bool record_matches(const GrantRecord& record, const CallOrigin& origin) {
  if (record.local_pages_only && !origin.local_page) return false;
  for (const auto& pattern : record.windows) {
    if (glob_matches(pattern, origin.window_label)) return true;
  }
  return false;
}

}  // namespace

// Each grant yields one GrantRecord carrying the capability's window patterns and local-page rule,
// plus a scope id only when the grant gives scope values. Every allowed command the grant expands
// to gets that record appended, so a command granted twice carries two records, kept in grant
// order.
ResolvedCapability resolve_capability(const ManifestMap& manifests, const Capability& capability) {
  ResolvedCapability resolved;
  std::set<std::string> denied;
  // Ids count only grants with scope values. In the app capability the opener grant is the only
  // such grant, so it gets id 1.
  uint32_t next_scope_id = 1;
  for (const auto& grant : capability.permissions) {
    GrantRecord record{capability.windows, capability.local_pages_only, std::nullopt};
    if (!grant.scope_allow.empty() || !grant.scope_deny.empty()) {
      record.scope_id = next_scope_id++;
      resolved.scopes[*record.scope_id] = CommandScope{grant.scope_allow, grant.scope_deny};
    }
    auto [manifest_name, identifier] = split_identifier(grant.identifier, "");
    std::vector<ResolvedPermission> permissions;
    expand(manifests, manifest_name, identifier, permissions);
    for (const auto& [manifest, permission] : permissions) {
      // Scopes are given per grant here; a permission that carries values of
      // its own would widen or narrow commands silently, so the build's data
      // must not grant one.
      if (!permission->scope_allow.empty() || !permission->scope_deny.empty()) {
        fatal("capability grants a permission with a scope of its own in " + manifest);
      }
      std::string plugin = plugin_of_manifest(manifest);
      for (const auto& command : permission->commands_allowed) {
        auto& entry = resolved.commands[full_command_name(plugin, command)];
        entry.plugin = plugin;
        entry.command = command;
        entry.framework_plugin = manifest.starts_with(kFrameworkPrefix);
        entry.records.push_back(record);
      }
      // Denials are gathered across all grants and erased after every allow, so a deny in any
      // expanded permission removes the command whichever grant allowed it.
      for (const auto& command : permission->commands_denied) denied.insert(full_command_name(plugin, command));
    }
  }
  for (const auto& name : denied) resolved.commands.erase(name);
  return resolved;
}

const ResolvedCapability& resolved_app_capability() {
  // A function-local static is initialized once, even with concurrent first callers, so any fatal
  // stop in resolution happens on that first call.
  static const ResolvedCapability resolved = resolve_capability(app_manifests(), app_capability());
  return resolved;
}

Result<Grant> check_call(const ResolvedCapability& capability, std::string_view command, const CallOrigin& origin) {
  // Application commands have no table entry. They pass with an empty Grant only from a local
  // page.
  if (!command.starts_with(kPluginPrefix)) {
    if (!origin.local_page) return not_allowed(command);
    return Grant{};
  }
  auto granted = capability.commands.find(command);
  if (granted == capability.commands.end()) return not_allowed(command);
  // The first matching record decides, so its scope is returned even when a later record has
  // another scope or none.
  for (const auto& record : granted->second.records) {
    if (!record_matches(record, origin)) continue;
    Grant grant{granted->second.plugin, granted->second.command, granted->second.framework_plugin, nullptr};
    if (record.scope_id) {
      auto scope = capability.scopes.find(*record.scope_id);
      if (scope != capability.scopes.end()) grant.scope = &scope->second;
    }
    return grant;
  }
  return not_allowed(command);
}

bool scope_allows_url(const CommandScope& scope, std::string_view url) {
  // Only an object whose "url" is a string can match; other values are ignored on both lists.
  auto matches = [url](const nlohmann::json& value) {
    if (!value.is_object()) return false;
    auto pattern = value.find("url");
    return pattern != value.end() && pattern->is_string() && glob_matches(pattern->get_ref<const std::string&>(), url);
  };
  for (const auto& value : scope.deny) {
    if (matches(value)) return false;
  }
  for (const auto& value : scope.allow) {
    if (matches(value)) return true;
  }
  return false;
}

}  // namespace cadra::app
