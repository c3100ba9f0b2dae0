/*
 * Checks the capability layer from its data to its verdicts. It covers the bundled plugin
 * manifests, the capability resolved from them for the app's windows, `check_call`, which accepts
 * or refuses one command from one window and page, and `scope_allows_url` for URL scopes. The
 * first tests pin the real catalogue and the resolved grant: every command name, its records, its
 * window patterns and its single scope. A parameterised table then drives `check_call`. The last
 * tests resolve a small hand-built catalogue to fix the expansion and denial rules, and the fatal
 * cases of unknown identifiers.
 */
#include "app/capability.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

namespace cadra::app {
namespace {

using nlohmann::json;

// Pins the shipped catalogue: fifteen manifests, each with a permission count and a default-set
// size, and no named sets in any of them. Any edit to a manifest's contents breaks this table
// first.
TEST(CapabilityManifests, FifteenPluginsWithTheirPermissionsAndDefaultSets) {
  // Expected sizes for one manifest, looked up in the map by `name`.
  struct Expected {
    std::string name;
    size_t permissions;
    size_t default_set;
  };
  auto manifests = app_manifests();
  std::vector<Expected> expected = {
      {"core", 0, 9},          {"core:app", 30, 8},      {"core:event", 8, 4},       {"core:image", 10, 5},
      {"core:menu", 44, 22},   {"core:path", 16, 8},     {"core:resources", 2, 1},   {"core:tray", 24, 12},
      {"core:webview", 36, 4}, {"core:window", 156, 28}, {"file-download", 6, 3},    {"in-app-browser", 8, 1},
      {"log", 2, 1},           {"opener", 7, 3},         {"preview-webview", 10, 5},
  };
  // The size check comes first because the loop only looks up the listed names, so an extra
  // manifest would otherwise go unnoticed.
  ASSERT_EQ(manifests.size(), expected.size());
  for (const auto& e : expected) {
    ASSERT_TRUE(manifests.contains(e.name)) << e.name;
    const Manifest& manifest = manifests.at(e.name);
    EXPECT_EQ(manifest.permissions.size(), e.permissions) << e.name;
    // This is an ASSERT, not an EXPECT, so a missing default set stops here before the next line
    // dereferences it.
    ASSERT_TRUE(manifest.default_set) << e.name;
    EXPECT_EQ(manifest.default_set->permissions.size(), e.default_set) << e.name;
    EXPECT_TRUE(manifest.sets.empty()) << e.name;
  }
  // This permission grants no command by itself; all it contributes is four allowed scope values.
  const Permission& default_urls = manifests.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(default_urls.commands_allowed.empty());
  EXPECT_EQ(default_urls.scope_allow.size(), 4u);
}

// Builds the dispatch names that the resolved capability uses as keys, e.g. plugin "window" and
// command "title" give "plugin:window|title".
std::set<std::string> full_names(std::string_view plugin, std::initializer_list<std::string_view> commands) {
  std::set<std::string> names;
  for (auto command : commands) names.insert("plugin:" + std::string(plugin) + "|" + std::string(command));
  return names;
}

// The full list of granted commands. Log, in-app-browser and preview-webview contribute none,
// although their manifests exist.
TEST(ResolvedCapability, GrantsExactlyTheNinetyEightCommands) {
  std::set<std::string> expected;
  auto add = [&](std::string_view plugin, std::initializer_list<std::string_view> commands) {
    auto names = full_names(plugin, commands);
    expected.insert(names.begin(), names.end());
  };
  add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
              "version", "host_version"});
  add("event", {"emit", "emit_to", "listen", "unlisten"});
  add("file-download", {"cancel", "download", "save"});
  add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
  add("menu", {"append",
               "create_default",
               "get",
               "insert",
               "is_checked",
               "is_enabled",
               "items",
               "new",
               "popup",
               "prepend",
               "remove",
               "remove_at",
               "set_accelerator",
               "set_as_app_menu",
               "set_as_help_menu_for_nsapp",
               "set_as_window_menu",
               "set_as_windows_menu_for_nsapp",
               "set_checked",
               "set_enabled",
               "set_icon",
               "set_text",
               "text"});
  add("opener", {"open_url"});
  add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  add("resources", {"close"});
  add("tray",
      {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
       "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
  add("webview",
      {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  add("window", {"activity_name",
                 "available_monitors",
                 "current_monitor",
                 "cursor_position",
                 "get_all_windows",
                 "inner_position",
                 "inner_size",
                 "internal_toggle_maximize",
                 "is_always_on_top",
                 "is_closable",
                 "is_decorated",
                 "is_enabled",
                 "is_focused",
                 "is_fullscreen",
                 "is_maximizable",
                 "is_maximized",
                 "is_minimizable",
                 "is_minimized",
                 "is_resizable",
                 "is_visible",
                 "monitor_from_point",
                 "outer_position",
                 "outer_size",
                 "primary_monitor",
                 "scale_factor",
                 "scene_identifier",
                 "start_dragging",
                 "theme",
                 "title"});
  // Guards the table itself: a duplicated name would shrink the set. The counts are
  // 8+4+3+5+22+1+8+1+12+5+29 = 98.
  ASSERT_EQ(expected.size(), 98u);

  const auto& resolved = resolved_app_capability();
  std::set<std::string> granted;
  // Each map key must equal the name rebuilt from its entry's plugin and command, so a key cannot
  // drift from the entry it holds.
  for (const auto& [name, command] : resolved.commands) {
    granted.insert(name);
    EXPECT_EQ(name, "plugin:" + command.plugin + "|" + command.command);
    // Only the file-download and opener commands come from manifests without the "core:" prefix,
    // and only they have `framework_plugin` false.
    EXPECT_EQ(command.framework_plugin, command.plugin != "file-download" && command.plugin != "opener") << name;
  }
  EXPECT_EQ(granted, expected);
}

// Every granted command carries one record per grant. Each record is limited to the windows "main"
// and "peek-*" and to local pages, and only open_url's record has a scope id.
TEST(ResolvedCapability, RecordsNameTheTwoWindowPatternsForLocalPages) {
  const auto& resolved = resolved_app_capability();
  for (const auto& [name, command] : resolved.commands) {
    // internal_toggle_maximize is the one command granted twice, so it has two records; the last
    // lines of this test check that both agree in windows and scope.
    size_t records = name == "plugin:window|internal_toggle_maximize" ? 2 : 1;
    ASSERT_EQ(command.records.size(), records) << name;
    for (const auto& record : command.records) {
      EXPECT_EQ(record.windows, (std::vector<std::string>{"main", "peek-*"})) << name;
      EXPECT_TRUE(record.local_pages_only) << name;
      EXPECT_EQ(record.scope_id.has_value(), name == "plugin:opener|open_url") << name;
    }
  }
  const auto& maximize = resolved.commands.at("plugin:window|internal_toggle_maximize").records;
  EXPECT_EQ(maximize[0].windows, maximize[1].windows);
  EXPECT_EQ(maximize[0].scope_id, maximize[1].scope_id);
}

// Scope ids start at 1. The table holds exactly one scope, open_url's, whose allow list has two
// URL globs and whose deny list is empty.
TEST(ResolvedCapability, OpenUrlHasScopeOneAllowingWebAddressesOnly) {
  const auto& resolved = resolved_app_capability();
  EXPECT_EQ(resolved.commands.at("plugin:opener|open_url").records[0].scope_id, 1u);
  ASSERT_EQ(resolved.scopes.size(), 1u);
  const CommandScope& scope = resolved.scopes.at(1);
  EXPECT_EQ(scope.allow, (std::vector<json>{{{"url", "https://*"}}, {{"url", "http://*"}}}));
  EXPECT_TRUE(scope.deny.empty());
}

// --- the check

struct CheckCase {
  std::string command;
  std::string window;
  bool local_page;
  bool allowed;
};

// gtest calls this to name a failing parameter, so a failure reads like "plugin:x|y from a local
// page of main".
void PrintTo(const CheckCase& c, std::ostream* out) {
  *out << c.command << " from " << (c.local_page ? "a local page of " : "a foreign page of ") << c.window;
}

class CheckCall : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckCall, AllowsOrRefusesNamingTheCommandAsSent) {
  const CheckCase& c = GetParam();
  // The webview label is the same in every row; the table varies only the command, the window
  // label and whether the page is local.
  auto grant = check_call(resolved_app_capability(), c.command, CallOrigin{"some-webview", c.window, c.local_page});
  if (c.allowed) {
    EXPECT_TRUE(grant.ok()) << grant.error();
  } else {
    ASSERT_FALSE(grant.ok());
    // A refusal quotes the command exactly as sent, trailing space or wrong case included.
    EXPECT_EQ(grant.error(), "Command " + c.command + " not allowed by ACL");
  }
}

// Window patterns match the whole label and are case-sensitive, and "peek-*" also matches "peek-"
// with an empty tail. A name starting with "plugin:" must appear in the table verbatim, while
// other names are not looked up at all: they pass from local pages and fail from foreign ones.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckCall,
    ::testing::Values(
        // Every web view of a granted window: its own, its tabs and its strip.
        CheckCase{"plugin:file-download|save", "main", true, true},
        CheckCase{"plugin:file-download|save", "peek-3", true, true},
        CheckCase{"plugin:file-download|save", "peek-", true, true},
        CheckCase{"plugin:file-download|cancel", "main", true, true},
        CheckCase{"plugin:window|start_dragging", "main", true, true},
        CheckCase{"plugin:window|internal_toggle_maximize", "peek-12", true, true},
        CheckCase{"plugin:event|listen", "main", true, true}, CheckCase{"plugin:opener|open_url", "main", true, true},
        // Windows outside the grant.
        CheckCase{"plugin:file-download|save", "settings", true, false},
        CheckCase{"plugin:file-download|save", "main2", true, false},
        CheckCase{"plugin:file-download|save", "Main", true, false},
        CheckCase{"plugin:file-download|save", "xpeek-1", true, false},
        CheckCase{"plugin:file-download|save", "", true, false},
        // Commands outside the grant.
        CheckCase{"plugin:window|set_title", "main", true, false}, CheckCase{"plugin:log|log", "main", true, false},
        CheckCase{"plugin:preview-webview|create", "main", true, false},
        CheckCase{"plugin:in-app-browser|open_chrome", "main", true, false},
        CheckCase{"plugin:opener|open_path", "main", true, false},
        CheckCase{"plugin:push|register", "main", true, false},
        CheckCase{"plugin:clipboard|read_text", "main", true, false},
        CheckCase{"plugin:File-download|save", "main", true, false},
        CheckCase{"plugin:file-download|save ", "main", true, false},
        CheckCase{"plugin:file-download", "main", true, false}, CheckCase{"plugin:", "main", true, false},
        // Pages of another origin get nothing, application commands included.
        CheckCase{"plugin:file-download|save", "main", false, false},
        CheckCase{"plugin:event|listen", "main", false, false}, CheckCase{"preview_start", "main", false, false},
        CheckCase{"appearance_set", "peek-1", false, false},
        // Application commands are not in the table: any window, local pages.
        CheckCase{"preview_start", "main", true, true}, CheckCase{"appearance_set", "settings", true, true},
        CheckCase{"no_such_command", "main", true, true}));

// A grant names the plugin and command it matched, whether the plugin is a framework one, and a
// pointer to its scope or null.
TEST(CheckCall, GrantNamesPluginCommandAndScope) {
  const auto& capability = resolved_app_capability();
  auto open_url = check_call(capability, "plugin:opener|open_url", CallOrigin{"tab-1", "main", true});
  ASSERT_TRUE(open_url.ok());
  EXPECT_EQ(open_url->plugin, "opener");
  EXPECT_EQ(open_url->command, "open_url");
  EXPECT_FALSE(open_url->framework_plugin);
  ASSERT_NE(open_url->scope, nullptr);
  // The pointer addresses the capability's own scope entry, so the grant is only usable while that
  // capability lives.
  EXPECT_EQ(open_url->scope, &capability.scopes.at(1));

  auto dragging = check_call(capability, "plugin:window|start_dragging", CallOrigin{"tab-strip-main", "main", true});
  ASSERT_TRUE(dragging.ok());
  EXPECT_EQ(dragging->plugin, "window");
  EXPECT_TRUE(dragging->framework_plugin);
  EXPECT_EQ(dragging->scope, nullptr);

  auto app_command = check_call(capability, "preview_start", CallOrigin{"tab-1", "main", true});
  ASSERT_TRUE(app_command.ok());
  // An application command passes with an empty plugin name, since it matched no table entry.
  EXPECT_TRUE(app_command->plugin.empty());
}

TEST(ScopeAllowsUrl, OpenerScopeLetsWebAddressesThroughOnly) {
  const CommandScope& scope = resolved_app_capability().scopes.at(1);
  for (std::string url :
       {"https://example.com", "https://example.com/a/b?c=d#e", "http://127.0.0.1:8080/x", "https://"}) {
    EXPECT_TRUE(scope_allows_url(scope, url)) << url;
  }
  for (std::string url : {"mailto:someone@example.com", "tel:+123", "ftp://example.com", "javascript:alert(1)",
                          "file:///etc/passwd", "https:/example.com", " https://example.com", "", "HTTPS://X"}) {
    EXPECT_FALSE(scope_allows_url(scope, url)) << url;
  }
}

TEST(ScopeAllowsUrl, DeniedValuesWinAndValuesWithoutAUrlPatternMatchNothing) {
  // Two of the allow values carry no "url" key: one object with only "path", and one bare string.
  // The deny list blocks a single host.
  CommandScope scope{{json{{"url", "https://*"}}, json{{"path", "*"}}, json("https://*")},
                     {json{{"url", "https://blocked.example/*"}}}};
  EXPECT_TRUE(scope_allows_url(scope, "https://fine.example/"));
  EXPECT_FALSE(scope_allows_url(scope, "https://blocked.example/page"));
  EXPECT_FALSE(scope_allows_url(scope, "http://fine.example/"));
}

// --- resolution rules on a small catalogue of their own

TEST(ResolveCapability, SetsExpandAcrossManifestsAndDeniedCommandsAreRemoved) {
  // A tiny catalogue: "core" has a default set, "core:thing" has two allows, a deny and a default
  // set, and "own" has one allow and a named set.
  ManifestMap manifests;
  // An identifier of the form "<manifest>:<name>" reaches into another manifest, so core's default
  // expands to thing's default and thus to allow-a and allow-b.
  manifests["core"].default_set = PermissionSet{"", {"core:thing:default"}};
  Manifest thing;
  thing.permissions["allow-a"].commands_allowed = {"a"};
  thing.permissions["allow-b"].commands_allowed = {"b"};
  thing.permissions["deny-b"].commands_denied = {"b"};
  thing.default_set = PermissionSet{"", {"allow-a", "allow-b"}};
  manifests["core:thing"] = thing;
  Manifest own;
  own.permissions["allow-c"].commands_allowed = {"c"};
  // A named set may mix the manifest's own permission names with cross-manifest identifiers.
  own.sets["bundle"] = PermissionSet{"", {"allow-c", "core:thing:allow-a"}};
  manifests["own"] = own;

  // The third entry denies b, which removes "plugin:thing|b" even though core's default allowed
  // it. The second entry carries one scope value, which becomes scope 1.
  Capability capability{
      "test",
      {"w-*"},
      true,
      {{"core:default", {}, {}}, {"own:bundle", {json{{"url", "x"}}}, {}}, {"core:thing:deny-b", {}, {}}}};
  auto resolved = resolve_capability(manifests, capability);

  std::set<std::string> names;
  for (const auto& [name, command] : resolved.commands) names.insert(name);
  // b is gone, and "own" does not carry the "core:" prefix, so its command is not a framework one.
  EXPECT_EQ(names, (std::set<std::string>{"plugin:thing|a", "plugin:own|c"}));
  EXPECT_TRUE(resolved.commands.at("plugin:thing|a").framework_plugin);
  EXPECT_FALSE(resolved.commands.at("plugin:own|c").framework_plugin);
  // "a" is granted twice: once plainly, once with the bundle's scope.
  ASSERT_EQ(resolved.commands.at("plugin:thing|a").records.size(), 2u);
  // Records follow the order of the capability's entries: core:default first with no scope, then
  // own:bundle with scope 1.
  EXPECT_EQ(resolved.commands.at("plugin:thing|a").records[0].scope_id, std::nullopt);
  EXPECT_EQ(resolved.commands.at("plugin:thing|a").records[1].scope_id, 1u);
}

// An identifier that resolves to nothing is fatal rather than skipped. EXPECT_DEATH treats the
// message as a regular expression.
TEST(ResolveCapabilityDeathTest, IdentifierThatNamesNothingIsFatal) {
  ManifestMap manifests = app_manifests();
  // The opener manifest exists but defines no permission by this name.
  Capability capability{"test", {"main"}, true, {{"opener:allow-everything", {}, {}}}};
  EXPECT_DEATH(resolve_capability(manifests, capability), "unknown permission: opener:allow-everything");
  // No manifest is named "clipboard", so the plugin lookup fails before any permission is looked
  // up.
  Capability unknown_plugin{"test", {"main"}, true, {{"clipboard:default", {}, {}}}};
  EXPECT_DEATH(resolve_capability(manifests, unknown_plugin), "unknown plugin manifest: clipboard");
}

}  // namespace
}  // namespace cadra::app
