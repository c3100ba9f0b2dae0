#include "host/gtk/gtk_host.h"

#include <algorithm>
#include <cmath>

#include "host/bridge/bridge_script.h"
#include "host/gtk/acceleration_policy.h"
#include "host/gtk/main_thread.h"
#include "host/resize_band.h"

namespace cadra::host::gtk {
namespace {

constexpr std::string_view kAppPrefix = "cadra://localhost/";

// The band along the window's edges where a drag resizes it, in logical
// pixels: as wide as the system's sizing frame at 96 DPI; its corners reach
// half a caption button (46 / 2) along each edge.
constexpr ResizeBand kResizeBand{4, 23};

// Development builds (a Debug build, or CADRA_DEVTOOLS=ON) keep the Web
// Inspector; every other build leaves it out of the web views.
#ifdef CADRA_DEVTOOLS
constexpr gboolean kDeveloperExtras = TRUE;
#else
constexpr gboolean kDeveloperExtras = FALSE;
#endif

// A document of the app origin: an app page, or a blob an app page made.
bool is_app_address(std::string_view url) {
  if (url.starts_with("blob:")) url.remove_prefix(5);
  return url.starts_with(kAppPrefix) || url == kAppPrefix.substr(0, kAppPrefix.size() - 1);
}

GdkWindowEdge gdk_edge(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::north_west:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::north:
      return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::north_east:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::west:
      return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::east:
      return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::south_west:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeEdge::south:
      return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::south_east:
      break;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

const char* cursor_name(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::north_west:
      return "nw-resize";
    case ResizeEdge::north:
      return "n-resize";
    case ResizeEdge::north_east:
      return "ne-resize";
    case ResizeEdge::west:
      return "w-resize";
    case ResizeEdge::east:
      return "e-resize";
    case ResizeEdge::south_west:
      return "sw-resize";
    case ResizeEdge::south:
      return "s-resize";
    case ResizeEdge::south_east:
      break;
  }
  return "se-resize";
}

// Where each side of the band lies in a client area of the given logical size.
GdkRectangle resize_side_bounds(size_t side, int width, int height) {
  const int band = kResizeBand.width;
  switch (side) {
    case 0:
      return {0, 0, std::max(width, 1), band};
    case 1:
      return {std::max(width - band, 0), 0, band, std::max(height, 1)};
    case 2:
      return {0, std::max(height - band, 0), std::max(width, 1), band};
    default:
      return {0, 0, band, std::max(height, 1)};
  }
}

std::string css_color(Rgba c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.red, c.green, c.blue);
  return text;
}

GdkRGBA gdk_color(Rgba c) {
  return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

Error not_found(std::string_view what, std::string_view label) {
  return Error{std::string(what) + " not found: " + std::string(label)};
}

struct ListenerCall {
  GtkHost* host;
  std::string label;
};

}  // namespace

GtkHost::GtkHost(WebKitWebContext* context, std::vector<PageScript> scripts, GdkPixbuf* window_icon)
    : context_(context), scripts_(std::move(scripts)), window_icon_(window_icon) {
  system_theme_ = std::make_unique<SystemThemeWatcher>([this] {
    auto listeners = system_theme_listeners_;
    for (auto& listener : listeners) listener();
  });
}

GtkHost::~GtkHost() = default;

GtkHost::WindowRecord* GtkHost::find_window(std::string_view label) {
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
  return call_on_main([&] { return create_window_on_main(spec); });
}

Result<void> GtkHost::create_window_on_main(const WindowSpec& spec) {
  if (find_window(spec.label) || find_webview(spec.label)) return error("a window labelled " + spec.label + " already exists");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(std::lround(spec.width)),
                              static_cast<int>(std::lround(spec.height)));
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
  gtk_container_add(GTK_CONTAINER(window), overlay);

  WindowRecord record;
  record.window = GTK_WINDOW(window);
  record.overlay = GTK_OVERLAY(overlay);
  record.css = css;
  record.width = static_cast<int>(std::lround(spec.width));
  record.height = static_cast<int>(std::lround(spec.height));
  add_resize_band(record);
  windows_.emplace(spec.label, std::move(record));

  g_object_set_data_full(G_OBJECT(window), "cadra-label", g_strdup(spec.label.c_str()), g_free);
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), this);
  g_signal_connect(overlay, "size-allocate", G_CALLBACK(on_size_allocate), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);

  WebViewSpec own{spec.label, spec.page, spec.init_script, spec.background, {0, 0, spec.width, spec.height}};
  auto created = create_webview_on_main(spec.label, own, true);
  if (!created) {
    gtk_widget_destroy(window);
    return created;
  }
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
  if (!window_exists(window)) return not_found("window", window);
  return system_theme_->current();
}

void GtkHost::set_window_theme(std::string_view, std::optional<Theme> theme) {
  // GTK 3 themes a whole application, not one window.
  set_app_theme(theme);
}

void GtkHost::set_app_theme(std::optional<Theme> theme) {
  Theme effective = theme ? *theme : system_theme_->current().value_or(Theme::dark);
  call_on_main([&] {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", effective == Theme::dark, nullptr);
  });
}

void GtkHost::on_system_theme_change(std::function<void()> listener) {
  call_on_main([&] { system_theme_listeners_.push_back(std::move(listener)); });
}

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
    gtk_window_begin_move_drag(record->window, 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

Result<void> GtkHost::close_window(std::string_view window) {
  return call_on_main([&]() -> Result<void> {
    auto* record = find_window(window);
    if (!record) return not_found("window", window);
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
  auto* record = find_window(window);
  if (!record) return;
  record->chrome.push_back({widget, GdkRectangle{0, 0, 1, 1}});
  gtk_overlay_add_overlay(record->overlay, widget);
  raise_chrome(*record);
  gtk_widget_show(widget);
}

void GtkHost::raise_chrome(WindowRecord& record) {
  for (auto& chrome : record.chrome) gtk_overlay_reorder_overlay(record.overlay, chrome.widget, -1);
  for (auto& side : record.resize_band) gtk_overlay_reorder_overlay(record.overlay, side.widget, -1);
}

void GtkHost::add_resize_band(WindowRecord& record) {
  for (auto& side : record.resize_band) {
    // An event box without a window of its own paints nothing: the page
    // under the band stays visible, only the band's input is taken.
    GtkWidget* box = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
    gtk_widget_add_events(box, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK);
    g_signal_connect(box, "motion-notify-event", G_CALLBACK(on_resize_band_motion), this);
    g_signal_connect(box, "enter-notify-event", G_CALLBACK(on_resize_band_enter), this);
    g_signal_connect(box, "button-press-event", G_CALLBACK(on_resize_band_press), this);
    gtk_overlay_add_overlay(record.overlay, box);
    side = OverlayChild{box, GdkRectangle{0, 0, 1, 1}};
  }
}

void GtkHost::place_overlay_widget(std::string_view window, GtkWidget* widget, GdkRectangle logical) {
  auto* record = find_window(window);
  if (!record) return;
  for (auto& chrome : record->chrome) {
    if (chrome.widget != widget) continue;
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
  dispatch_window_event(label, WindowEventKind::destroyed);
  for (auto it = webviews_.begin(); it != webviews_.end();) {
    if (it->second.window == label) {
      set_label_live(it->first, false);
      webview_order_.erase(std::remove(webview_order_.begin(), webview_order_.end(), it->first), webview_order_.end());
      it = webviews_.erase(it);
    } else {
      ++it;
    }
  }
  if (auto* record = find_window(label)) g_object_unref(record->css);
  windows_.erase(label);
  if (windows_.empty() && last_window_closed_) last_window_closed_();
}

namespace {
std::string label_of_window(GtkWidget* widget) {
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(gtk_widget_get_toplevel(widget)), "cadra-label"));
  return label ? label : "";
}
}  // namespace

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
  for (size_t side = 0; side < record->resize_band.size(); ++side) {
    if (record->resize_band[side].widget != child) continue;
    // The overlay is being allocated now: its new size is already set.
    GtkAllocation client;
    gtk_widget_get_allocation(GTK_WIDGET(overlay), &client);
    record->resize_band[side].logical = resize_side_bounds(side, client.width, client.height);
    *allocation = record->resize_band[side].logical;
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
  for (auto& side : record->resize_band) gtk_widget_set_visible(side.widget, !fullscreen && !maximized);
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

namespace {

// The edge under a point of one side of the band, given in that side's own
// coordinates; the side knows where it lies in the client area.
std::optional<ResizeEdge> edge_under(GtkWidget* side_widget, const GdkRectangle& side, double x, double y) {
  GtkWidget* overlay = gtk_widget_get_parent(side_widget);
  if (!overlay) return std::nullopt;
  GtkAllocation client;
  gtk_widget_get_allocation(overlay, &client);
  return resize_edge_at(side.x + static_cast<int>(std::floor(x)), side.y + static_cast<int>(std::floor(y)), client.width,
                        client.height, kResizeBand);
}

}  // namespace

gboolean GtkHost::on_resize_band_motion(GtkWidget* edge, GdkEventMotion* event, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  auto* record = host->find_window(label_of_window(edge));
  if (!record) return FALSE;
  for (auto& side : record->resize_band) {
    if (side.widget != edge) continue;
    std::optional<ResizeEdge> under = edge_under(edge, side.logical, event->x, event->y);
    GdkWindow* surface = gtk_widget_get_window(edge);
    if (!surface) return FALSE;
    GdkCursor* cursor = under ? gdk_cursor_new_from_name(gdk_window_get_display(surface), cursor_name(*under)) : nullptr;
    gdk_window_set_cursor(surface, cursor);
    if (cursor) g_object_unref(cursor);
  }
  return TRUE;
}

gboolean GtkHost::on_resize_band_enter(GtkWidget* edge, GdkEventCrossing* event, gpointer self) {
  GdkEventMotion motion{};
  motion.x = event->x;
  motion.y = event->y;
  return on_resize_band_motion(edge, &motion, self);
}

gboolean GtkHost::on_resize_band_press(GtkWidget* edge, GdkEventButton* event, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return TRUE;
  auto* record = host->find_window(label_of_window(edge));
  if (!record) return FALSE;
  for (auto& side : record->resize_band) {
    if (side.widget != edge) continue;
    if (std::optional<ResizeEdge> under = edge_under(edge, side.logical, event->x, event->y)) {
      gtk_window_begin_resize_drag(record->window, gdk_edge(*under), static_cast<gint>(event->button),
                                   static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    }
  }
  return TRUE;
}

// --- web views

Result<void> GtkHost::create_webview(std::string_view window, const WebViewSpec& spec) {
  return call_on_main([&] { return create_webview_on_main(window, spec, false); });
}

Result<void> GtkHost::create_webview_on_main(std::string_view window, const WebViewSpec& spec, bool own) {
  auto* record = find_window(window);
  if (!record) return not_found("window", window);
  if (find_webview(spec.label)) return error("a web view labelled " + spec.label + " already exists");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [&](const std::string& source, bool top_only) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), top_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  for (const auto& script : scripts_) add_script(script.source, script.top_frame_only);
  if (!spec.init_script.empty()) add_script(spec.init_script, true);

  // Settings are fixed at construction: changing some of them on a view
  // whose web process other views share takes that process down. Pages keep
  // the engine's defaults for the clipboard: they may write it from a user's
  // gesture, and read it only from a paste the user makes.
  WebKitSettings* settings = webkit_settings_new_with_settings("enable-developer-extras", kDeveloperExtras, nullptr);
  apply_acceleration_policy(settings);
  // The views of one window (its own, the strip, the tabs) share one web
  // process; the first view of a window starts a process of its own. Any live
  // view of the window will do as the peer, so closing the first one changes
  // nothing for the rest. A related view takes its peer's web context.
  WebKitWebView* peer = process_peer(window);
  GtkWidget* widget =
      peer ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", peer, "user-content-manager", content,
                                     "settings", settings, nullptr))
           : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                     "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  GdkRGBA background = gdk_color(spec.background);
  webkit_web_view_set_background_color(view, &background);

  WebViewRecord view_record;
  view_record.view = view;
  view_record.window = std::string(window);
  view_record.auto_resize = own;
  view_record.logical = GdkRectangle{static_cast<int>(std::lround(spec.bounds.x)), static_cast<int>(std::lround(spec.bounds.y)),
                                     std::max(1, static_cast<int>(std::lround(spec.bounds.width))),
                                     std::max(1, static_cast<int>(std::lround(spec.bounds.height)))};
  webviews_.emplace(spec.label, view_record);
  webview_order_.push_back(spec.label);
  set_label_live(spec.label, true);

  if (webview_hook_) webview_hook_(view, spec.label);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // The engine zooms the page on a touchpad pinch; zoom is the page's
  // business, so the pinch never reaches the engine's gesture.
  g_signal_connect(view, "event", G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer) -> gboolean {
                     return event->type == GDK_TOUCHPAD_PINCH;
                   }),
                   nullptr);
  gtk_overlay_add_overlay(record->overlay, widget);
  raise_chrome(*record);
  gtk_widget_show(widget);
  std::string uri = std::string(kAppPrefix) + spec.page;
  webkit_web_view_load_uri(view, uri.c_str());
  return {};
}

WebKitWebView* GtkHost::process_peer(std::string_view window) {
  for (const auto& label : webview_order_) {
    const auto& record = webviews_.at(label);
    if (record.window == window) return record.view;
  }
  return nullptr;
}

void GtkHost::hand_to_system(WebKitWebView* view, const char* url) {
  if (!url || !foreign_navigation_) return;
  std::string label = label_of(view);
  auto* record = find_webview(label);
  if (!record) return;
  foreign_navigation_(record->window, label, url);
}

gboolean GtkHost::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No page, app or foreign, gets a web view of its own: a new web view
    // would carry the page bridge. A link the user opened in a new window
    // goes to the system instead.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (webkit_navigation_action_is_user_gesture(action)) {
      host->hand_to_system(view, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // Only the answer tells a top-level load from a frame's, so the check waits
  // for it; redirects have been followed by then, and the page that asked
  // stays where it is.
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* url = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
  if (url && is_app_address(url)) return FALSE;
  webkit_policy_decision_ignore(decision);
  host->hand_to_system(view, url);
  return TRUE;
}

void GtkHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkHost*>(self)->any_page_committed_ = true;
}

void GtkHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  // A page that crashes later is the page's problem; an engine that never
  // showed a single page cannot run on this machine.
  if (host->any_page_committed_ || !host->engine_failure_) return;
  host->engine_failure_(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the web engine ran out of memory"
                                                                           : "the web engine process failed to start");
}

std::vector<std::string> GtkHost::webview_labels() {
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

Result<void> GtkHost::close_webview(std::string_view webview) {
  return call_on_main([&]() -> Result<void> {
    auto* record = find_webview(webview);
    if (!record) return not_found("web view", webview);
    GtkWidget* widget = GTK_WIDGET(record->view);
    set_label_live(webview, false);
    webviews_.erase(webviews_.find(webview));
    webview_order_.erase(std::remove(webview_order_.begin(), webview_order_.end(), webview), webview_order_.end());
    gtk_widget_destroy(widget);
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

bool GtkHost::evaluate_in_app_page(std::string_view label, const std::string& script) {
  auto* record = find_webview(label);
  if (!record) return false;
  const char* uri = webkit_web_view_get_uri(record->view);
  if (!uri || !std::string_view(uri).starts_with(kAppPrefix)) return false;
  webkit_web_view_evaluate_javascript(record->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return true;
}


Result<void> GtkHost::emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) {
  std::string script = event_delivery_script(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  std::string target(label);
  // Events are queued rather than waited for, so a reader thread never blocks
  // on the main loop; the queue keeps them in the order emitted.
  // A window's label also names its own web view.
  if (!label_is_live(target)) return not_found("web view", target);
  post_to_main([this, target, script] { evaluate_in_app_page(target, script); });
  return {};
}

Result<void> GtkHost::emit_all(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string script = event_delivery_script(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  post_to_main([this, script] {
    for (const auto& label : webview_order_) evaluate_in_app_page(label, script);
  });
  return {};
}

bool GtkHost::label_is_live(std::string_view label) {
  std::lock_guard lock(live_labels_mutex_);
  return live_labels_.count(std::string(label)) > 0;
}

void GtkHost::set_label_live(std::string_view label, bool live) {
  std::lock_guard lock(live_labels_mutex_);
  if (live) live_labels_.insert(std::string(label));
  else live_labels_.erase(std::string(label));
}

void GtkHost::run_on_main(std::function<void()> task) { post_to_main(std::move(task)); }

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
