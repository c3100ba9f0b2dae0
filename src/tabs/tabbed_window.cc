/*
 * Builds and runs tabbed windows. install_tab_strip turns a window and its one web view into a
 * group with a strip web view. add_tab and select_tab create tab web views and switch between
 * them, and notify_tab_strip sends the strip page a fresh snapshot. on_tabbed_window_event keeps
 * the layout, the fullscreen flag and the group's life in step with the window. Every function
 * changes the group in short with_group steps and calls the host only between them, so each step
 * looks the group up again.
 */
#include "tabs/tabbed_window.h"

#include <algorithm>

#include "appearance/appearance.h"
#include "appearance/stored_appearance.h"
#include "tabs/tab_layout.h"
#include "tabs/tab_snapshot.h"

namespace cadra::tabs {

namespace {

// The logical height that tabs and strips are created with; the layout
// moves them to their physical place right after.
constexpr double strip_logical_height = 41;

bool contains(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

// Example: window "main" gets strip "tab-strip-main". Each window's strip label depends only on
// the window's label.
std::string strip_label(std::string_view window) { return "tab-strip-" + std::string(window); }

// Order matters. Size and scale are read first, and the window's own web view stops auto-resizing
// so it can be laid out below the strip. The group is stored only once the strip exists, so an
// earlier failure leaves no group behind.
Result<void> install_tab_strip(const TabContext& context, const std::string& window, const std::string& own_webview) {
  host::Host& host = context.host;
  auto inner = host.window_inner_size(window);
  if (!inner) return error(inner.error());
  auto scale = host.window_scale_factor(window);
  if (!scale) return error(scale.error());
  if (auto disabled = host.disable_auto_resize(own_webview); !disabled) return disabled;
  layout_tab_strip(host, own_webview, false);

  const appearance::Appearance current = appearance::current_appearance(context.store);
  // Logical width is physical width over scale. Example: 1600 / 2 gives 800.
  host::WebViewSpec strip{strip_label(window), "tabs.html", appearance::native_theme_script(current),
                          appearance::appearance_color(current, true),
                          host::LogicalBounds{0, 0, inner->width / *scale, strip_logical_height}};
  if (auto created = host.create_webview(window, strip); !created) return created;
  layout_tab_strip(host, strip.label, true);

  // The window's own web view becomes the only tab and the selection. Any group already stored for
  // the window is replaced.
  context.registry.store_group(window, TabGroup{{own_webview}, own_webview, {}, {}, false});
  (void)host.on_window_event(
      window, [context, window](const host::WindowEvent& event) { on_tabbed_window_event(context, window, event); });
  focus_selected_tab(context, window);
  return {};
}

Result<void> add_tab(const TabContext& context, const std::string& window, const std::string& extra_script) {
  host::Host& host = context.host;
  auto inner = host.window_inner_size(window);
  if (!inner) return error(inner.error());
  auto scale = host.window_scale_factor(window);
  if (!scale) return error(scale.error());
  // Checking first keeps a window without tabs from showing an untracked
  // web view.
  if (!context.registry.with_group(window, [](TabGroup* group) { return group != nullptr; }))
    return error(std::string(no_tabs_error));

  // Tab numbers are never reused, so labels stay unique for the process's life.
  const std::string label = "tab-" + std::to_string(context.registry.next_tab_number());
  const appearance::Appearance current = appearance::current_appearance(context.store);
  const double width = inner->width / *scale;
  const double height = inner->height / *scale;
  host::WebViewSpec tab{
      label, "index.html", appearance::native_theme_script(current) + extra_script,
      appearance::appearance_color(current, false),
      host::LogicalBounds{0, strip_logical_height, width, std::max(height - strip_logical_height, 1.0)}};
  if (auto created = host.create_webview(window, tab); !created) return created;
  layout_tab_strip(host, label, false);

  // Re-checked under a new lock, because the group may have been removed while the web view was
  // being created.
  const bool tracked = context.registry.with_group(window, [&](TabGroup* group) {
    if (!group) return false;
    group->tabs.push_back(label);
    return true;
  });
  if (!tracked) {
    // The window lost its group while the tab was being made.
    (void)host.close_webview(label);
    return error(std::string(no_tabs_error));
  }
  // A new tab always becomes the selected one.
  return select_tab(context, window, label);
}

Result<void> select_tab(const TabContext& context, const std::string& window, const std::string& label) {
  std::optional<std::string> previous;
  std::optional<std::string_view> refusal =
      context.registry.with_group(window, [&](TabGroup* group) -> std::optional<std::string_view> {
        if (!group) return no_tabs_error;
        if (!contains(group->tabs, label)) return tab_closed_error;
        // previous is set whenever there is no refusal, so the dereference below is valid.
        previous = group->selected;
        group->selected = label;
        return std::nullopt;
      });
  if (refusal) return error(std::string(*refusal));

  host::Host& host = context.host;
  // A missing web view still becomes the recorded selection. If showing fails, the registry keeps
  // the new selection and the previous tab stays visible.
  if (host.webview_exists(label)) {
    if (auto shown = host.show_webview(label); !shown) return shown;
    (void)host.focus_webview(label);
  }
  // Skipped when the tab was already selected, so reselecting never hides it.
  if (previous != label && host.webview_exists(*previous)) (void)host.hide_webview(*previous);
  notify_tab_strip(context, window);
  return {};
}

void notify_tab_strip(const TabContext& context, const std::string& window) {
  std::optional<TabSnapshot> snapshot =
      context.registry.with_group(window, [](TabGroup* group) -> std::optional<TabSnapshot> {
        if (!group) return std::nullopt;
        return tab_snapshot(*group);
      });
  if (!snapshot) return;
  (void)context.host.emit_to(strip_label(window), "macos-tabs", snapshot_json(*snapshot));
}

void focus_selected_tab(const TabContext& context, const std::string& window) {
  std::optional<std::string> selected =
      context.registry.with_group(window, [](TabGroup* group) -> std::optional<std::string> {
        if (!group) return std::nullopt;
        return group->selected;
      });
  if (selected && context.host.webview_exists(*selected)) (void)context.host.focus_webview(*selected);
}

void relayout_tabs(const TabContext& context, const std::string& window) {
  // The labels are copied so the layout calls run outside the lock.
  std::optional<std::vector<std::string>> tabs =
      context.registry.with_group(window, [](TabGroup* group) -> std::optional<std::vector<std::string>> {
        if (!group) return std::nullopt;
        return group->tabs;
      });
  if (!tabs) return;
  host::Host& host = context.host;
  const std::string strip = strip_label(window);
  if (host.webview_exists(strip)) layout_tab_strip(host, strip, true);
  for (const std::string& tab : *tabs)
    if (host.webview_exists(tab)) layout_tab_strip(host, tab, false);
}

void reset_tab_previews(const TabContext& context, const std::string& label) {
  // reset_previews may be an empty std::function and is then skipped.
  if (context.reset_previews) context.reset_previews(label);
}

void on_tabbed_window_event(const TabContext& context, const std::string& window, const host::WindowEvent& event) {
  switch (event.kind) {
    case host::WindowEventKind::resized: {
      relayout_tabs(context, window);
      auto fullscreen = context.host.window_is_fullscreen(window);
      // A fullscreen state that cannot be read counts as not fullscreen.
      const bool now = fullscreen && *fullscreen;
      const bool changed = context.registry.with_group(window, [now](TabGroup* group) {
        if (!group) return false;
        const bool before = group->fullscreen;
        group->fullscreen = now;
        return before != now;
      });
      // The strip is told only when the fullscreen flag actually flipped, not on every resize.
      if (changed) notify_tab_strip(context, window);
      break;
    }
    case host::WindowEventKind::scale_changed:
      relayout_tabs(context, window);
      break;
    case host::WindowEventKind::destroyed:
      // The group is removed first, then previews are reset for each of its tabs outside the lock.
      if (std::optional<TabGroup> group = context.registry.remove_group(window))
        for (const std::string& tab : group->tabs) reset_tab_previews(context, tab);
      break;
    default:
      break;
  }
}

}  // namespace cadra::tabs
