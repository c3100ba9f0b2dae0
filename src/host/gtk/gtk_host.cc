/*
 * Runs the program's windows and web views on GTK: each public call does its work on the main
 * thread through call_on_main, or queues it with send_in_order, so callers on any thread see one
 * consistent state. Windows live in windows_ and web views in webviews_, both keyed by label, with
 * webview_order_ keeping the order used for listing and broadcasting; a window's label also names
 * its own full-window web view. Each window is a GtkOverlay whose get-child-position handler
 * places chrome, resize edges and web views from the bounds kept in their records. Destroying a
 * window drops its views, their live labels and its record, and live_labels_, guarded by a mutex,
 * lets other threads check a label without waiting on the main loop.
 */
#include "host/gtk/gtk_host.h"

#include <algorithm>
#include <cmath>

#include "host/bridge/bridge_script.h"
#include "host/gtk/delivery_order.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/stopped_notice.h"
#include "host/gtk/top_level_guard.h"

namespace cadra::host::gtk {
namespace {

// Only red, green and blue are written; alpha is dropped. With each channel from 0 to 255 the text
// fills seven characters plus the null, e.g. {255, 128, 0} gives "#ff8000".
std::string css_color(Rgba c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.red, c.green, c.blue);
  return text;
}

// Maps each 0–255 channel onto GDK's 0–1 range, e.g. 128 becomes about 0.502.
GdkRGBA gdk_color(Rgba c) { return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0}; }

// The engine's compiled content rules live beside the profile's website
// cache, out of the web processes' reach.
std::string content_rule_folder(WebKitWebContext* context) {
  // A data manager without a base cache directory falls back to the user's cache directory.
  const char* cache = webkit_website_data_manager_get_base_cache_directory(
      webkit_web_context_get_website_data_manager(context));
  // g_build_filename returns a new string that the caller owns; it is copied into a std::string
  // and then freed.
  gchar* folder = g_build_filename(cache ? cache : g_get_user_cache_dir(), "ContentRuleLists", nullptr);
  std::string path = folder;
  g_free(folder);
  return path;
}

}  // namespace

// The top-level guard is compiled once here; a null filter is allowed and is checked for in the
// destructor.
GtkHost::GtkHost(WebKitWebContext* context, std::vector<PageScript> scripts, GdkPixbuf* window_icon)
    : context_(context),
      top_level_guard_(compile_top_level_guard(content_rule_folder(context))),
      scripts_(std::move(scripts)),
      window_icon_(window_icon),
      recovery_({
          .release =
              [this](const std::string& webview, std::function<void()> done) {
                // Without a page_reset_ handler, recovery is told at once that the release is
                // done, so it never waits on a handler that is absent.
                if (page_reset_) page_reset_(webview, std::move(done));
                else done();
              },
          .reload = [this](const std::string& webview) { reload_app_page(webview); },
          .stop =
              [this](const std::string& window) {
                // Recovery calls stop once it gives up on the window: the message goes to stderr
                // and the window shows the stopped notice instead of a page.
                g_printerr("cadra: the web process of window %s keeps ending; it is not started again\n",
                           window.c_str());
                show_stopped_notice(window, kStoppedText);
              },
      }) {
  // The listeners are copied before they are called, so a listener that adds another listener does
  // not invalidate the loop.
  system_theme_ = std::make_unique<SystemThemeWatcher>([this] {
    auto listeners = system_theme_listeners_;
    for (auto& listener : listeners) listener();
  });
}

GtkHost::~GtkHost() {
  // Releases the reference that compile_top_level_guard returned, when there is one.
  if (top_level_guard_) webkit_user_content_filter_unref(top_level_guard_);
}

GtkHost::WindowRecord* GtkHost::find_window(std::string_view label) {
  // The lookup takes a string_view without building a string. The pointer stays valid until the
  // entry is erased.
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second;
}

GtkHost::WebViewRecord* GtkHost::find_webview(std::string_view label) {
  auto found = webviews_.find(label);
  return found == webviews_.end() ? nullptr : &found->second;
}

WebKitWebView* GtkHost::webview_widget(std::string_view label) {
  auto* record = find_webview(label);
  return record ? record->view : nullptr;
}

// Scans every web view linearly and returns the empty string when the view is not known.
std::string GtkHost::label_of(WebKitWebView* view) {
  for (auto& [label, record] : webviews_)
    if (record.view == view) return label;
  return {};
}

GtkWindow* GtkHost::window_widget(std::string_view label) {
  auto* record = find_window(label);
  return record ? record->window : nullptr;
}

// --- windows

Result<void> GtkHost::create_window(const WindowSpec& spec) {
  // call_on_main hands back the lambda's result, so the caller waits for the main thread. That is
  // why spec can be captured by reference.
  return call_on_main([&] { return create_window_on_main(spec); });
}

Result<void> GtkHost::create_window_on_main(const WindowSpec& spec) {
  // Both maps are checked because the window's own web view takes the window's label (see own
  // below), so a label has to be free in each.
  if (find_window(spec.label) || find_webview(spec.label)) return error("a window labelled " + spec.label + " already exists");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  // Sizes are rounded to whole logical pixels, e.g. 799.6 becomes 800.
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(std::lround(spec.width)),
                              static_cast<int>(std::lround(spec.height)));
  // Hints are set only when some minimum is positive; the other minimum is then passed as given,
  // which may be zero.
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(spec.min_width));
    hints.min_height = static_cast<int>(std::lround(spec.min_height));
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
  if (window_icon_) gtk_window_set_icon(GTK_WINDOW(window), window_icon_);
  if (spec.position) {
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(spec.position->first)),
                    static_cast<int>(std::lround(spec.position->second)));
  }

  // The window's own colour shows until the page paints.
  GtkCssProvider* css = gtk_css_provider_new();
  // One provider serves both the window and the overlay, so set_window_background reloads a single
  // provider to recolour both.
  std::string rule = "window, overlay { background-color: " + css_color(spec.background) + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(overlay), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The overlay's main child only fills the window; every web view is an
  // overlay child at the bounds kept in its record.
  gtk_container_add(GTK_CONTAINER(overlay), gtk_drawing_area_new());
  // The drawing area is the overlay's main child and only gives the window its size; everything
  // else is added as an overlay child.
  gtk_container_add(GTK_CONTAINER(window), overlay);

  WindowRecord record;
  record.window = GTK_WINDOW(window);
  record.overlay = GTK_OVERLAY(overlay);
  record.css = css;
  record.width = static_cast<int>(std::lround(spec.width));
  record.height = static_cast<int>(std::lround(spec.height));
  // The edges are created on this overlay and are placed by on_child_position through place().
  record.edges = std::make_unique<WindowEdges>(GTK_OVERLAY(overlay));
  windows_.emplace(spec.label, std::move(record));

  // The label is stored on the toplevel, and every handler finds its record through
  // label_of_window instead of keeping a pointer to the record.
  g_object_set_data_full(G_OBJECT(window), "cadra-label", g_strdup(spec.label.c_str()), g_free);
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), this);
  g_signal_connect(overlay, "size-allocate", G_CALLBACK(on_size_allocate), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);

  // The window's own web view shares its label and covers the whole window from 0, 0.
  WebViewSpec own{spec.label, spec.page, spec.init_script, spec.background, {0, 0, spec.width, spec.height}};
  auto created = create_webview_on_main(spec.label, own, true);
  if (!created) {
    // Destroying the window fires on_destroy, which is connected above: window_destroyed erases
    // the record, drops the css reference and, if no other window is left, runs
    // last_window_closed_.
    gtk_widget_destroy(window);
    return created;
  }
  // The window is shown only after its own web view exists, so it never appears without a page.
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  return {};
}

std::vector<std::string> GtkHost::window_labels() {
  return call_on_main([&] {
    std::vector<std::string> labels;
    for (auto& [label, _] : windows_) labels.push_back(label);
    return labels;
  });
}

bool GtkHost::window_exists(std::string_view window) {
  return call_on_main([&] { return find_window(window) != nullptr; });
}

// A minimised window reports 0 × 0. Otherwise the logical size is multiplied by the integer scale,
// e.g. 800 × 600 at scale 2 gives 1600 × 1200. Before the window is realised it has no GdkWindow,
// and the minimised check is skipped.
Result<Size> GtkHost::window_inner_size(std::string_view window) {
  return call_on_main([&]() -> Result<Size> {
    auto* record = find_window(window);
    if (!record) return not_found("window", window);
    if (gtk_widget_get_window(GTK_WIDGET(record->window)) &&
        (gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(record->window))) & GDK_WINDOW_STATE_ICONIFIED)) {
      return Size{0, 0};
    }
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(record->window));
    return Size{static_cast<uint32_t>(record->width * scale), static_cast<uint32_t>(record->height * scale)};
  });
}

Result<double> GtkHost::window_scale_factor(std::string_view window) {
  return call_on_main([&]() -> Result<double> {
    auto* record = find_window(window);
    if (!record) return not_found("window", window);
    // GTK 3 scales only by whole numbers, so the double is always integral.
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(record->window)));
  });
}

Result<bool> GtkHost::window_is_fullscreen(std::string_view window) {
  return call_on_main([&]() -> Result<bool> {
    auto* record = find_window(window);
    if (!record) return not_found("window", window);
    return record->fullscreen;
  });
}

Result<bool> GtkHost::window_is_maximized(std::string_view window) {
  return call_on_main([&]() -> Result<bool> {
    auto* record = find_window(window);
    if (!record) return not_found("window", window);
    return static_cast<bool>(gtk_window_is_maximized(record->window));
  });
}

Result<uint32_t> GtkHost::window_resize_frame(std::string_view window) {
  return call_on_main([&]() -> Result<uint32_t> {
    auto* record = find_window(window);
    if (!record) return not_found("window", window);
    // An undecorated window has no system frame; its own resize band stands
    // in for it.
    return static_cast<uint32_t>(kResizeBand.width) *
           static_cast<uint32_t>(gtk_widget_get_scale_factor(GTK_WIDGET(record->window)));
  });
}

Result<std::optional<Theme>> GtkHost::window_system_theme(std::string_view window) {
  // Only the existence check runs on the main thread; the watcher's current theme is read on the
  // calling thread.
  if (!window_exists(window)) return not_found("window", window);
  return system_theme_->current();
}

void GtkHost::set_window_theme(std::string_view, std::optional<Theme> theme) {
  // GTK 3 themes a whole application, not one window.
  set_app_theme(theme);
}

void GtkHost::set_app_theme(std::optional<Theme> theme) {
  // No theme means follow the system, and dark is used when the system theme is unknown. The
  // effective theme is worked out before the hop to the main thread.
  Theme effective = theme ? *theme : system_theme_->current().value_or(Theme::dark);
  call_on_main([&] {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", effective == Theme::dark, nullptr);
  });
}

void GtkHost::on_system_theme_change(std::function<void()> listener) {
  // The listener is moved into the list on the main thread; since the call waits, the captured
  // reference stays valid.
  call_on_main([&] { system_theme_listeners_.push_back(std::move(listener)); });
}

// Unknown windows are ignored without an error, unlike most window calls.
void GtkHost::set_window_background(std::string_view window, Rgba color) {
  call_on_main([&] {
    auto* record = find_window(window);
    if (!record) return;
    std::string rule = "window, overlay { background-color: " + css_color(color) + "; }";
    gtk_css_provider_load_from_data(record->css, rule.c_str(), -1, nullptr);
  });
}

Result<void> GtkHost::minimize_window(std::string_view window) {
  return call_on_main([&]() -> Result<void> {
    auto* record = find_window(window);
    if (!record) return not_found("window", window);
    gtk_window_iconify(record->window);
    return {};
  });
}

Result<void> GtkHost::toggle_maximize_window(std::string_view window) {
  return call_on_main([&]() -> Result<void> {
    auto* record = find_window(window);
    if (!record) return not_found("window", window);
    if (gtk_window_is_maximized(record->window)) gtk_window_unmaximize(record->window);
    else gtk_window_maximize(record->window);
    return {};
  });
}

Result<void> GtkHost::start_window_drag(std::string_view window) {
  return call_on_main([&]() -> Result<void> {
    auto* record = find_window(window);
    if (!record) return not_found("window", window);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(record->window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // There is nothing to drag with when no seat or pointer exists, for example under a display
    // without input devices.
    if (!pointer) return error("No pointer to drag the window with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The page asks on the press, but the ask may arrive after the release;
    // a move started then would have the window manager swallow the next
    // click, the second half of a double click that maximises the window.
    GdkModifierType buttons{};
    gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(record->window))),
                                   pointer, nullptr, nullptr, &buttons);
    if (!(buttons & GDK_BUTTON1_MASK)) return {};
    // The move is started for button 1 at the pointer's root position, with the current time.
    gtk_window_begin_move_drag(record->window, 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

Result<void> GtkHost::close_window(std::string_view window) {
  return call_on_main([&]() -> Result<void> {
    auto* record = find_window(window);
    if (!record) return not_found("window", window);
    // Closing this way sends delete-event as a user's close would, so listeners get
    // close_requested and then destroyed.
    gtk_window_close(record->window);
    return {};
  });
}

void GtkHost::redraw_window(std::string_view window) {
  call_on_main([&] {
    if (auto* record = find_window(window)) gtk_widget_queue_draw(GTK_WIDGET(record->window));
  });
}

Result<void> GtkHost::on_window_event(std::string_view window, std::function<void(const WindowEvent&)> listener) {
  return call_on_main([&]() -> Result<void> {
    auto* record = find_window(window);
    if (!record) return not_found("window", window);
    record->listeners.push_back(std::move(listener));
    return {};
  });
}

GtkWidget* GtkHost::content_widget(std::string_view label) {
  auto* record = find_window(label);
  return record ? GTK_WIDGET(record->overlay) : nullptr;
}

void GtkHost::add_overlay_widget(std::string_view window, GtkWidget* widget) {
  // No hop to the main thread here: callers must already be on it. A new chrome widget sits at 1 ×
  // 1 until place_overlay_widget gives it bounds.
  auto* record = find_window(window);
  if (!record) return;
  record->chrome.push_back({widget, GdkRectangle{0, 0, 1, 1}});
  gtk_overlay_add_overlay(record->overlay, widget);
  raise_chrome(*record);
  gtk_widget_show(widget);
}

void GtkHost::raise_chrome(WindowRecord& record) {
  // Moving each chrome widget to the top in list order keeps the chrome above every web view,
  // later chrome above earlier. The edges are raised last and so lie above all of it.
  for (auto& chrome : record.chrome) gtk_overlay_reorder_overlay(record.overlay, chrome.widget, -1);
  record.edges->raise();
}

void GtkHost::place_overlay_widget(std::string_view window, GtkWidget* widget, GdkRectangle logical) {
  auto* record = find_window(window);
  if (!record) return;
  for (auto& chrome : record->chrome) {
    if (chrome.widget != widget) continue;
    // Unchanged bounds return early, so a layout pass that repeats itself queues no resize.
    if (chrome.logical.x == logical.x && chrome.logical.y == logical.y && chrome.logical.width == logical.width &&
        chrome.logical.height == logical.height) {
      return;
    }
    chrome.logical = logical;
    gtk_widget_queue_resize(widget);
  }
}

void GtkHost::dispatch_window_event(const std::string& label, WindowEventKind kind) {
  auto* record = find_window(label);
  if (!record) return;
  // Listeners may close web views or windows: iterate over a copy.
  auto listeners = record->listeners;
  for (auto& listener : listeners) listener(WindowEvent{kind});
}

void GtkHost::window_destroyed(const std::string& label) {
  // The destroyed event goes out while the window's records still exist, so its listeners can
  // still look them up.
  dispatch_window_event(label, WindowEventKind::destroyed);
  recovery_.window_gone(label);
  for (auto it = webviews_.begin(); it != webviews_.end();) {
    if (it->second.window == label) {
      // The label stops being live first, so emit_to on another thread gets not_found instead of
      // queuing a delivery to a view that is gone.
      set_label_live(it->first, false);
      webview_order_.erase(std::remove(webview_order_.begin(), webview_order_.end(), it->first), webview_order_.end());
      it = webviews_.erase(it);
    } else {
      ++it;
    }
  }
  if (auto* record = find_window(label)) {
    // A pending start watch would otherwise fire for a window that no longer has a record.
    if (record->start_watch) g_source_remove(record->start_watch);
    g_object_unref(record->css);
  }
  windows_.erase(label);
  // The last-window callback runs only after the map is empty, so it sees no windows.
  if (windows_.empty() && last_window_closed_) last_window_closed_();
}

namespace {
std::string label_of_window(GtkWidget* widget) {
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(gtk_widget_get_toplevel(widget)), "cadra-label"));
  // An unlabelled toplevel gives the empty string, which no find_window call will match.
  return label ? label : "";
}
}  // namespace

// The order of precedence is chrome, then resize edges, then web views. Returning FALSE leaves any
// other child to the overlay's default placement.
gboolean GtkHost::on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* allocation, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  std::string window = label_of_window(GTK_WIDGET(overlay));
  auto* record = host->find_window(window);
  if (!record) return FALSE;
  for (auto& chrome : record->chrome) {
    if (chrome.widget == child) {
      *allocation = chrome.logical;
      return TRUE;
    }
  }
  // The overlay is being allocated now: its new size is already set.
  GtkAllocation client;
  gtk_widget_get_allocation(GTK_WIDGET(overlay), &client);
  if (auto side = record->edges->place(child, client.width, client.height)) {
    *allocation = *side;
    return TRUE;
  }
  for (auto& [label, view] : host->webviews_) {
    if (GTK_WIDGET(view.view) != child) continue;
    if (view.auto_resize) {
      *allocation = GdkRectangle{0, 0, std::max(1, record->width), std::max(1, record->height)};
    } else {
      *allocation = view.logical;
    }
    return TRUE;
  }
  return FALSE;
}

void GtkHost::on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  std::string label = label_of_window(widget);
  auto* record = host->find_window(label);
  if (!record) return;
  // Only a real change of size updates the record and is reported as resized.
  if (record->width == allocation->width && record->height == allocation->height) return;
  record->width = allocation->width;
  record->height = allocation->height;
  // Layout listeners set new bounds; apply them after this allocation pass.
  post_to_main([host, label] { host->dispatch_window_event(label, WindowEventKind::resized); });
}

gboolean GtkHost::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  std::string label = label_of_window(widget);
  auto* record = host->find_window(label);
  if (!record) return FALSE;
  bool fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  bool maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  // A maximised or fullscreen window cannot be resized by its edges, and the
  // page gets its edges back.
  record->edges->set_active(!fullscreen && !maximized);
  // Only a change in fullscreen or maximised state is reported as resized, again after the current
  // event.
  if (fullscreen != record->fullscreen || maximized != record->maximized) {
    record->fullscreen = fullscreen;
    record->maximized = maximized;
    post_to_main([host, label] { host->dispatch_window_event(label, WindowEventKind::resized); });
  }
  return FALSE;
}

gboolean GtkHost::on_focus_in(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  host->dispatch_window_event(label_of_window(widget), WindowEventKind::focused);
  return FALSE;
}

gboolean GtkHost::on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  host->dispatch_window_event(label_of_window(widget), WindowEventKind::close_requested);
  return FALSE;  // nothing prevents a close: the window is destroyed
}

void GtkHost::on_destroy(GtkWidget* widget, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  host->window_destroyed(label_of_window(widget));
}

void GtkHost::on_scale_changed(GObject* object, GParamSpec*, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  host->dispatch_window_event(label_of_window(GTK_WIDGET(object)), WindowEventKind::scale_changed);
}

// --- web views

std::vector<std::string> GtkHost::webview_labels() {
  // Returns a copy in creation order.
  return call_on_main([&] { return webview_order_; });
}

bool GtkHost::webview_exists(std::string_view webview) {
  return call_on_main([&] { return find_webview(webview) != nullptr; });
}

std::optional<std::string> GtkHost::window_of_webview(std::string_view webview) {
  return call_on_main([&]() -> std::optional<std::string> {
    auto* record = find_webview(webview);
    if (!record) return std::nullopt;
    return record->window;
  });
}

// Freezes the view at the window's present size, so later window resizes no longer move it. When
// the window record is missing, the view is frozen at 1 × 1.
Result<void> GtkHost::disable_auto_resize(std::string_view webview) {
  return call_on_main([&]() -> Result<void> {
    auto* record = find_webview(webview);
    if (!record) return not_found("web view", webview);
    if (record->auto_resize) {
      auto* window = find_window(record->window);
      record->logical = GdkRectangle{0, 0, std::max(1, window ? window->width : 1), std::max(1, window ? window->height : 1)};
      record->auto_resize = false;
    }
    return {};
  });
}

// Bounds come in device pixels and are divided by the scale with integer division, e.g. x 301 at
// scale 2 becomes 150, and a width of 1 becomes 0 and is then clamped to 1. Setting any bounds
// turns auto-resize off.
Result<void> GtkHost::set_webview_bounds(std::string_view webview, Bounds bounds) {
  return call_on_main([&]() -> Result<void> {
    auto* record = find_webview(webview);
    if (!record) return not_found("web view", webview);
    int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(record->view)));
    GdkRectangle logical{bounds.x / scale, bounds.y / scale, std::max(1, static_cast<int>(bounds.width) / scale),
                         std::max(1, static_cast<int>(bounds.height) / scale)};
    record->auto_resize = false;
    if (logical.x != record->logical.x || logical.y != record->logical.y || logical.width != record->logical.width ||
        logical.height != record->logical.height) {
      record->logical = logical;
      // A resize is queued only when the logical bounds changed; on_child_position then reads the
      // new bounds.
      gtk_widget_queue_resize(GTK_WIDGET(record->view));
    }
    return {};
  });
}

Result<void> GtkHost::show_webview(std::string_view webview) {
  return call_on_main([&]() -> Result<void> {
    auto* record = find_webview(webview);
    if (!record) return not_found("web view", webview);
    gtk_widget_show(GTK_WIDGET(record->view));
    return {};
  });
}

Result<void> GtkHost::hide_webview(std::string_view webview) {
  return call_on_main([&]() -> Result<void> {
    auto* record = find_webview(webview);
    if (!record) return not_found("web view", webview);
    gtk_widget_hide(GTK_WIDGET(record->view));
    return {};
  });
}

Result<void> GtkHost::focus_webview(std::string_view webview) {
  return call_on_main([&]() -> Result<void> {
    auto* record = find_webview(webview);
    if (!record) return not_found("web view", webview);
    gtk_widget_grab_focus(GTK_WIDGET(record->view));
    return {};
  });
}

void GtkHost::set_webview_background(std::string_view webview, Rgba color) {
  call_on_main([&] {
    auto* record = find_webview(webview);
    if (!record) return;
    GdkRGBA background = gdk_color(color);
    webkit_web_view_set_background_color(record->view, &background);
  });
}

// --- events

namespace {

std::string json_text(const nlohmann::ordered_json& value) {
  // Compact JSON that keeps non-ASCII characters as they are, and replaces invalid UTF-8 with
  // U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Runs only on the main thread, through send_in_order. The message is dropped unless the view
// shows an app page: another origin's page, a blob address or a view that has not loaded gets
// nothing.
void GtkHost::deliver_to_page(std::string_view label, bridge::DeliveryKind kind, const std::string& name,
                              const std::string& json) {
  auto* record = find_webview(label);
  // A view without a web process has no page to take it.
  if (!record || record->process_lost) return;
  const char* uri = webkit_web_view_get_uri(record->view);
  if (!uri || !std::string_view(uri).starts_with(kAppPrefix)) return;
  // page_sender_ returns true when it delivered to the page's linked web process; otherwise the
  // script fallback below is used.
  if (page_sender_ && page_sender_(webkit_web_view_get_page_id(record->view), kind, name, json)) return;
  // The page's web process has not linked yet: the message goes as a script.
  std::string script =
      kind == bridge::DeliveryKind::event ? event_delivery_script(name, json) : channel_delivery_script(name, json);
  webkit_web_view_evaluate_javascript(record->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkHost::send_to_page(std::string label, bridge::DeliveryKind kind, std::string name, std::string json) {
  // The lambda owns its strings, so it can run later on the main thread after the caller's
  // arguments are gone.
  send_in_order([this, label = std::move(label), kind, name = std::move(name), json = std::move(json)] {
    deliver_to_page(label, kind, name, json);
  });
}

Result<void> GtkHost::emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) {
  // Events are queued rather than waited for, so a reader thread never blocks
  // on the main loop. A window's label also names its own web view.
  if (!label_is_live(label)) return not_found("web view", label);
  send_to_page(std::string(label), bridge::DeliveryKind::event, std::string(event), json_text(payload));
  return {};
}

Result<void> GtkHost::emit_all(std::string_view event, const nlohmann::ordered_json& payload) {
  // The labels are read when the sending runs, so the event reaches the views that exist then, in
  // webview_order_ order.
  send_in_order([this, event = std::string(event), json = json_text(payload)] {
    for (const auto& label : webview_order_) deliver_to_page(label, bridge::DeliveryKind::event, event, json);
  });
  return {};
}

bool GtkHost::label_is_live(std::string_view label) {
  // The set is read from any thread, so every access takes the mutex.
  std::lock_guard lock(live_labels_mutex_);
  return live_labels_.count(std::string(label)) > 0;
}

void GtkHost::set_label_live(std::string_view label, bool live) {
  std::lock_guard lock(live_labels_mutex_);
  if (live) live_labels_.insert(std::string(label));
  else live_labels_.erase(std::string(label));
}

void GtkHost::run_on_main(std::function<void()> task) { post_to_main(std::move(task)); }

std::unique_ptr<MainThreadSignal> GtkHost::main_thread_signal(MainPriority priority, std::function<void()> task) {
  return main_loop_signal(priority, std::move(task));
}

namespace {

// Null while the window runs; else where the notice's button lies in the window.
nlohmann::json stopped_notice_state(GtkWidget* notice, GtkOverlay* overlay) {
  // A null notice gives JSON null. Otherwise the button's position is translated into overlay
  // coordinates, and its size comes from its own allocation.
  if (!notice) return nullptr;
  GtkWidget* button = stopped_notice_button(notice);
  GtkAllocation allocation;
  gtk_widget_get_allocation(button, &allocation);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(button, GTK_WIDGET(overlay), 0, 0, &x, &y);
  return {{"button", {{"x", x}, {"y", y}, {"width", allocation.width}, {"height", allocation.height}}}};
}

}  // namespace

// Reads GTK state directly without a hop, so it must be called on the main thread. Windows are
// listed in map order, and each window's views in webview_order_ order.
nlohmann::json GtkHost::describe() {
  nlohmann::json windows = nlohmann::json::array();
  for (auto& [label, record] : windows_) {
    int x = 0, y = 0;
    gtk_window_get_position(record.window, &x, &y);
    nlohmann::json window{{"label", label},
                          {"x", x},
                          {"y", y},
                          {"width", record.width},
                          {"height", record.height},
                          {"scale", gtk_widget_get_scale_factor(GTK_WIDGET(record.window))},
                          {"decorated", static_cast<bool>(gtk_window_get_decorated(record.window))},
                          {"maximized", static_cast<bool>(gtk_window_is_maximized(record.window))},
                          {"fullscreen", record.fullscreen},
                          {"stopped", stopped_notice_state(record.stopped_notice, record.overlay)},
                          {"webviews", nlohmann::json::array()}};
    for (const auto& view_label : webview_order_) {
      auto& view = webviews_.at(view_label);
      if (view.window != label) continue;
      // Each overlay child lives in a window of its own, so its allocation
      // says nothing of its place; the bounds it was given do.
      GdkRectangle allocation = view.auto_resize ? GdkRectangle{0, 0, record.width, record.height} : view.logical;
      const char* uri = webkit_web_view_get_uri(view.view);
      window["webviews"].push_back({{"label", view_label},
                                    {"x", allocation.x},
                                    {"y", allocation.y},
                                    {"width", allocation.width},
                                    {"height", allocation.height},
                                    {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(view.view)))},
                                    {"focused", static_cast<bool>(gtk_widget_has_focus(GTK_WIDGET(view.view)))},
                                    {"inspector", static_cast<bool>(webkit_settings_get_enable_developer_extras(
                                                      webkit_web_view_get_settings(view.view)))},
                                    {"uri", uri ? uri : ""}});
    }
    windows.push_back(std::move(window));
  }
  return windows;
}

}  // namespace cadra::host::gtk
