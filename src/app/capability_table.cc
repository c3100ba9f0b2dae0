// The build's permission data: a manifest for every plugin the build knows
// of, and the one capability that grants pages their plugin commands.
#include <initializer_list>
#include <string>

#include "app/capability.h"

namespace cadra::app {
namespace {

using nlohmann::json;

// Gives a command name the form used in permission identifiers: "open_url" becomes "open-url".
// Only underscores change.
std::string kebab(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Every manifest here follows one pattern: "allow-<command>" allows exactly
// that command and "deny-<command>" denies it, the command in kebab case.
Manifest manifest_of_commands(std::initializer_list<std::string_view> commands,
                              std::initializer_list<std::string_view> default_set) {
  // Creates two permissions per command, each naming the command in its original snake case:
  // "allow-open-url" allows "open_url" and "deny-open-url" denies it.
  Manifest manifest;
  for (auto command : commands) {
    manifest.permissions["allow-" + kebab(command)].commands_allowed = {std::string(command)};
    manifest.permissions["deny-" + kebab(command)].commands_denied = {std::string(command)};
  }
  // default_set is always set, even for an empty list, which is what lets framework_manifest
  // dereference it. Its identifiers are stored as given and are not checked against the
  // permissions, so a bad one stops resolution only when a grant reaches it.
  PermissionSet defaults;
  for (auto identifier : default_set) defaults.permissions.emplace_back(identifier);
  manifest.default_set = std::move(defaults);
  return manifest;
}

// The framework's own manifests allow by default exactly the commands listed.
Manifest framework_manifest(std::initializer_list<std::string_view> commands,
                            std::initializer_list<std::string_view> default_commands) {
  // Starts from an empty default set, so the listed default commands, turned into "allow-<kebab>"
  // identifiers, become its only members.
  Manifest manifest = manifest_of_commands(commands, {});
  for (auto command : default_commands) manifest.default_set->permissions.push_back("allow-" + kebab(command));
  return manifest;
}

}  // namespace

// Each key is a manifest name that permission identifiers refer to. Framework manifests carry the
// "core:" prefix, which plugin_of_manifest strips when command names are built.
ManifestMap app_manifests() {
  ManifestMap manifests;

  // Every member names its manifest in full. Granting "core:default" therefore expands into the
  // default set of each framework manifest listed, and "core" needs no permissions of its own.
  PermissionSet core_defaults;
  core_defaults.permissions = {"core:path:default",      "core:event:default", "core:window:default",
                               "core:webview:default",   "core:app:default",   "core:image:default",
                               "core:resources:default", "core:menu:default",  "core:tray:default"};
  manifests["core"].default_set = std::move(core_defaults);

  // "host_version" reports the version of the framework layer itself.
  manifests["core:app"] = framework_manifest(
      {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "host_version",
       "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
       "set_dock_visibility", "supports_multiple_windows", "version"},
      {"bundle_type", "host_version", "identifier", "name", "register_listener", "remove_listener",
       "supports_multiple_windows", "version"});

  // Every event command is also a default, so "core:default" grants all four of them.
  manifests["core:event"] =
      framework_manifest({"emit", "emit_to", "listen", "unlisten"}, {"emit", "emit_to", "listen", "unlisten"});

  // Likewise, all five image commands are defaults.
  manifests["core:image"] = framework_manifest({"from_bytes", "from_path", "new", "rgba", "size"},
                                               {"from_bytes", "from_path", "new", "rgba", "size"});

  std::initializer_list<std::string_view> menu_commands = {"append",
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
                                                           "text"};
  // The same list serves as both the commands and the defaults, so every menu command is allowed
  // through "core:default".
  manifests["core:menu"] = framework_manifest(menu_commands, menu_commands);

  std::initializer_list<std::string_view> path_commands = {"basename", "dirname",   "extname", "is_absolute",
                                                           "join",     "normalize", "resolve", "resolve_directory"};
  // As with menus, every path command is a default.
  manifests["core:path"] = framework_manifest(path_commands, path_commands);

  // The single resources command is a default.
  manifests["core:resources"] = framework_manifest({"close"}, {"close"});

  std::initializer_list<std::string_view> tray_commands = {"get_by_id",
                                                           "new",
                                                           "remove_by_id",
                                                           "set_icon",
                                                           "set_icon_as_template",
                                                           "set_icon_with_as_template",
                                                           "set_menu",
                                                           "set_show_menu_on_left_click",
                                                           "set_temp_dir_path",
                                                           "set_title",
                                                           "set_tooltip",
                                                           "set_visible"};
  // Every tray command is a default as well.
  manifests["core:tray"] = framework_manifest(tray_commands, tray_commands);

  // Only four web view commands are defaults. create_webview_window is reached through its own
  // allow permission, which app_capability names separately.
  manifests["core:webview"] = framework_manifest(
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
       "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
       "webview_hide", "webview_position", "webview_show", "webview_size"},
      {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});

  // The defaults are the query commands plus internal_toggle_maximize. start_dragging is not among
  // them, so app_capability grants it on its own.
  manifests["core:window"] =
      framework_manifest({"activity_name",
                          "available_monitors",
                          "center",
                          "close",
                          "create",
                          "current_monitor",
                          "cursor_position",
                          "destroy",
                          "get_all_windows",
                          "hide",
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
                          "maximize",
                          "minimize",
                          "monitor_from_point",
                          "outer_position",
                          "outer_size",
                          "primary_monitor",
                          "request_user_attention",
                          "scale_factor",
                          "scene_identifier",
                          "set_always_on_bottom",
                          "set_always_on_top",
                          "set_background_color",
                          "set_badge_count",
                          "set_badge_label",
                          "set_closable",
                          "set_content_protected",
                          "set_cursor_grab",
                          "set_cursor_icon",
                          "set_cursor_position",
                          "set_cursor_visible",
                          "set_decorations",
                          "set_effects",
                          "set_enabled",
                          "set_focus",
                          "set_focusable",
                          "set_fullscreen",
                          "set_icon",
                          "set_ignore_cursor_events",
                          "set_max_size",
                          "set_maximizable",
                          "set_min_size",
                          "set_minimizable",
                          "set_overlay_icon",
                          "set_position",
                          "set_progress_bar",
                          "set_resizable",
                          "set_shadow",
                          "set_simple_fullscreen",
                          "set_size",
                          "set_size_constraints",
                          "set_skip_taskbar",
                          "set_theme",
                          "set_title",
                          "set_title_bar_style",
                          "set_visible_on_all_workspaces",
                          "show",
                          "start_dragging",
                          "start_resize_dragging",
                          "theme",
                          "title",
                          "toggle_maximize",
                          "unmaximize",
                          "unminimize"},
                         {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                          "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                          "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                          "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                          "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                          "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                          "scale_factor",       "scene_identifier",   "theme",           "title"});

  // The default set allows all three commands, so granting "file-download:default" yields table
  // names such as "plugin:file-download|download".
  manifests["file-download"] =
      manifest_of_commands({"cancel", "download", "save"}, {"allow-download", "allow-cancel", "allow-save"});

  // The default set allows only register_listener. app_capability names nothing from this
  // manifest, so none of its commands enter the resolved table and check_call refuses them.
  manifests["in-app-browser"] = manifest_of_commands(
      {"close_safari", "open_chrome", "open_safari", "register_listener"}, {"allow-register-listener"});

  // The log manifest is not granted by app_capability either, so "plugin:log|log" is refused.
  manifests["log"] = manifest_of_commands({"log"}, {"allow-log"});

  // The default set names "allow-default-urls", which manifest_of_commands does not create; the
  // lines below add it before the manifest is stored.
  Manifest opener = manifest_of_commands({"open_url", "open_path", "reveal_item_in_dir"},
                                         {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // This permission allows no command and carries only scope values. resolve_capability stops with
  // a fatal error on any granted permission that has scope values of its own, so granting
  // "opener:default" would stop resolution. The capability grants only "opener:allow-open-url" and
  // gives the scope on the grant.
  opener.permissions["allow-default-urls"].scope_allow = {json{{"url", "mailto:*"}}, json{{"url", "tel:*"}},
                                                          json{{"url", "http://*"}}, json{{"url", "https://*"}}};
  manifests["opener"] = std::move(opener);

  // All five commands are defaults, but app_capability grants nothing from this manifest, so they
  // stay out of the table.
  manifests["preview-webview"] =
      manifest_of_commands({"action", "create", "layout", "navigate", "remove"},
                           {"allow-create", "allow-navigate", "allow-action", "allow-layout", "allow-remove"});

  return manifests;
}

Capability app_capability() {
  Capability capability;
  capability.identifier = "default";
  // Patterns are matched with glob: "main" matches only that label, and "peek-*" matches any label
  // starting "peek-", such as "peek-2".
  capability.windows = {"main", "peek-*"};
  // Every record made from this capability requires a local page, so calls from pages of any other
  // origin match no record and are refused.
  capability.local_pages_only = true;
  capability.permissions = {
      {"core:default", {}, {}},
      {"core:window:allow-start-dragging", {}, {}},
      {"core:window:allow-internal-toggle-maximize", {}, {}},
      {"core:webview:allow-create-webview-window", {}, {}},
      {"file-download:default", {}, {}},
      {"opener:allow-open-url", {json{{"url", "https://*"}}, json{{"url", "http://*"}}}, {}},
  };
  return capability;
}

}  // namespace cadra::app
