#pragma once
// The GTK 3 + WebKitGTK 4.1 backend of the host layer.
//
// Every window is an undecorated-capable GtkWindow holding a GtkOverlay; every
// web view (the window's own, tabs, the tab strip) and every chrome widget
// (the caption buttons) is an overlay child placed at bounds this class keeps,
// so the tab registry can lay them out in physical pixels. Above them all lies
// the window's resize band (window_edges.h).
//
// The web views are app web views (app_web_view.h): the views of one window
// share one web process, and addresses of other origins go to the
// foreign-navigation callback, as often as each window's hand-off limit
// allows (hand_off_limit.h). When a window's web process ends, its pages
// come back in a new one (web_process_recovery.h). All records are touched
// on the main thread only; the public methods hop there themselves.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "host/bridge/bridge_wire.h"
#include "host/gtk/app_web_view.h"
#include "host/gtk/system_theme.h"
#include "host/gtk/web_process_recovery.h"
#include "host/gtk/window_edges.h"
#include "host/hand_off_limit.h"
#include "host/host.h"

namespace cadra::host::gtk {

class GtkHost final : public Host {
 public:
  GtkHost(WebKitWebContext* context, std::vector<PageScript> scripts, GdkPixbuf* window_icon);
  ~GtkHost() override;

  // Called on the main thread when a web view's engine process ends before
  // its first page was ever committed: the engine cannot run here.
  void set_engine_failure(std::function<void(const std::string& reason)> callback) {
    engine_failure_ = std::move(callback);
  }
  // Called on the main thread for each web view whose web process ended,
  // before its page loads again: releases what the page held. `done` may be
  // called from any thread, once.
  using PageReset = std::function<void(const std::string& webview, std::function<void()> done)>;
  void set_page_reset(PageReset reset) { page_reset_ = std::move(reset); }
  // How long a window's new web process may take to show its first page
  // (kWebProcessStartBound); only test builds change it.
  void set_web_process_start_bound(std::chrono::milliseconds bound) { start_bound_ = bound; }
  // Called on the main thread once the last window is gone.
  void set_last_window_closed(std::function<void()> callback) { last_window_closed_ = std::move(callback); }
  // Called on the main thread with an address of another origin that a web
  // view was asked to show at top level, or that a page asked to open in a
  // new window with the user's gesture, within the window's hand-off limit.
  // The web view keeps its page.
  using ForeignNavigation = std::function<void(const std::string& window, const std::string& webview, const std::string& url)>;
  void set_foreign_navigation(ForeignNavigation callback) { foreign_navigation_ = std::move(callback); }

  // Lookups for GTK-level code (page bridge, caption, test control). Main thread only.
  WebKitWebView* webview_widget(std::string_view label);
  std::string label_of(WebKitWebView* view);
  GtkWindow* window_widget(std::string_view label);
  // The widget that fills the window's client area.
  GtkWidget* content_widget(std::string_view label);
  // Chrome widgets (the caption) lie over every web view of the window, each
  // at the logical rectangle last given to it.
  void add_overlay_widget(std::string_view window, GtkWidget* widget);
  void place_overlay_widget(std::string_view window, GtkWidget* widget, GdkRectangle logical);
  // Logical bounds of every web view of a window, for the test control channel.
  nlohmann::json describe();

  // --- Host
  Result<void> create_window(const WindowSpec& spec) override;
  std::vector<std::string> window_labels() override;
  bool window_exists(std::string_view window) override;
  Result<Size> window_inner_size(std::string_view window) override;
  Result<double> window_scale_factor(std::string_view window) override;
  Result<bool> window_is_fullscreen(std::string_view window) override;
  Result<bool> window_is_maximized(std::string_view window) override;
  Result<uint32_t> window_resize_frame(std::string_view window) override;
  Result<std::optional<Theme>> window_system_theme(std::string_view window) override;
  void set_window_theme(std::string_view window, std::optional<Theme> theme) override;
  void set_window_background(std::string_view window, Rgba color) override;
  Result<void> minimize_window(std::string_view window) override;
  Result<void> toggle_maximize_window(std::string_view window) override;
  Result<void> start_window_drag(std::string_view window) override;
  Result<void> close_window(std::string_view window) override;
  void redraw_window(std::string_view window) override;
  Result<void> on_window_event(std::string_view window, std::function<void(const WindowEvent&)> listener) override;
  Result<void> create_webview(std::string_view window, const WebViewSpec& spec) override;
  std::vector<std::string> webview_labels() override;
  bool webview_exists(std::string_view webview) override;
  std::optional<std::string> window_of_webview(std::string_view webview) override;
  Result<void> disable_auto_resize(std::string_view webview) override;
  Result<void> set_webview_bounds(std::string_view webview, Bounds bounds) override;
  Result<void> show_webview(std::string_view webview) override;
  Result<void> hide_webview(std::string_view webview) override;
  Result<void> focus_webview(std::string_view webview) override;
  Result<void> close_webview(std::string_view webview) override;
  void set_webview_background(std::string_view webview, Rgba color) override;
  void set_app_theme(std::optional<Theme> theme) override;
  void on_system_theme_change(std::function<void()> listener) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override;
  Result<void> emit_all(std::string_view event, const nlohmann::ordered_json& payload) override;
  void run_on_main(std::function<void()> task) override;
  std::unique_ptr<MainThreadSignal> main_thread_signal(MainPriority priority, std::function<void()> task) override;

  // Sends an event or a channel message to the app page a web view shows, in
  // order with everything else sent to pages (delivery_order.h). Any thread.
  // A web view that is gone, has lost its web process or shows another
  // origin gets nothing.
  void send_to_page(std::string label, bridge::DeliveryKind kind, std::string name, std::string json);
  // Sends to a page over the page bridge's link of its web process; answers
  // false when no link holds the page, and the message then goes as a
  // script. Main thread.
  using PageSender =
      std::function<bool(uint64_t page, bridge::DeliveryKind kind, std::string_view name, std::string_view json)>;
  void set_page_sender(PageSender sender) { page_sender_ = std::move(sender); }
  // Handles a message a page's web process sent to the page's web view;
  // answers whether it took the message. Main thread.
  using ViewMessages = std::function<bool(WebKitWebView* view, WebKitUserMessage* message)>;
  void set_view_messages(ViewMessages handler) { view_messages_ = std::move(handler); }

 private:
  struct OverlayChild {
    GtkWidget* widget;
    GdkRectangle logical;
  };
  struct WindowRecord {
    GtkWindow* window = nullptr;
    GtkOverlay* overlay = nullptr;
    GtkCssProvider* css = nullptr;
    std::vector<std::function<void(const WindowEvent&)>> listeners;
    std::vector<OverlayChild> chrome;
    std::unique_ptr<WindowEdges> edges;
    // Shown while the window's pages are stopped after repeated deaths of
    // their web process.
    GtkWidget* stopped_notice = nullptr;
    // Whether its web process has shown a page since it last started, and the
    // timer that stops the window should it not do so within the bound.
    bool process_up = false;
    guint start_watch = 0;
    bool fullscreen = false;
    bool maximized = false;
    int width = 0, height = 0, scale = 1;
    HandOffLimit hand_offs;
  };
  struct WebViewRecord {
    WebKitWebView* view = nullptr;
    std::string window;
    std::string page;  // the app page it was created with
    bool auto_resize = true;
    bool process_lost = false;  // its web process ended and no new one runs yet
    GdkRectangle logical{0, 0, 1, 1};
  };

  Result<void> create_window_on_main(const WindowSpec& spec);
  Result<void> create_webview_on_main(std::string_view window, const WebViewSpec& spec, bool own);
  static Error not_found(std::string_view what, std::string_view label) {
    return Error{std::string(what) + " not found: " + std::string(label)};
  }
  WindowRecord* find_window(std::string_view label);
  WebViewRecord* find_webview(std::string_view label);
  void dispatch_window_event(const std::string& label, WindowEventKind kind);
  // Keeps the chrome above every web view and the resize band above all.
  void raise_chrome(WindowRecord& record);
  // A live web view of the window whose web process a new one shares.
  WebKitWebView* process_peer(std::string_view window);
  void hand_to_system(const std::string& webview, const char* url, bool user_gesture);
  void user_input_in(const std::string& webview);
  void window_destroyed(const std::string& label);
  void reload_app_page(const std::string& webview);
  void deliver_to_page(std::string_view label, bridge::DeliveryKind kind, const std::string& name,
                       const std::string& json);
  void show_stopped_notice(const std::string& window, const char* text);
  // Starts the bound on the window's web process coming up, unless it is up.
  void watch_process_start(const std::string& window);
  void process_came_up(WindowRecord& record);
  void process_never_started(const std::string& window);
  void hide_stopped_notice(WindowRecord& record);

  static gboolean on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* allocation, gpointer self);
  static void on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static void on_scale_changed(GObject* object, GParamSpec* spec, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_view_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self);

  // Emitting from reader threads must not wait for the main loop, so the
  // labels of live web views are also kept here, behind their own lock.
  bool label_is_live(std::string_view label);
  void set_label_live(std::string_view label, bool live);
  std::mutex live_labels_mutex_;  // guards live_labels_
  std::set<std::string> live_labels_;

  WebKitWebContext* context_;
  WebKitUserContentFilter* top_level_guard_;  // may be null (top_level_guard.h)
  std::vector<PageScript> scripts_;
  GdkPixbuf* window_icon_;
  std::function<void()> last_window_closed_;
  std::unique_ptr<SystemThemeWatcher> system_theme_;
  std::vector<std::function<void()>> system_theme_listeners_;
  std::function<void(const std::string&)> engine_failure_;
  ForeignNavigation foreign_navigation_;
  PageReset page_reset_;
  PageSender page_sender_;
  ViewMessages view_messages_;
  WebProcessRecovery recovery_;
  bool any_page_committed_ = false;
  std::chrono::milliseconds start_bound_ = kWebProcessStartBound;
  std::map<std::string, WindowRecord, std::less<>> windows_;
  std::map<std::string, WebViewRecord, std::less<>> webviews_;
  std::vector<std::string> webview_order_;
};

}  // namespace cadra::host::gtk
