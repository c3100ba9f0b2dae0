// The life of a web view in the GTK host: its creation in a window (sharing
// the window's web process), the end of its web process and its return, and
// its closing.
#include <algorithm>
#include <cmath>

#include "host/gtk/gtk_host.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/stopped_notice.h"

namespace cadra::host::gtk {

Result<void> GtkHost::create_webview(std::string_view window, const WebViewSpec& spec) {
  return call_on_main([&] { return create_webview_on_main(window, spec, false); });
}

Result<void> GtkHost::create_webview_on_main(std::string_view window, const WebViewSpec& spec, bool own) {
  auto* record = find_window(window);
  if (!record) return not_found("window", window);
  if (find_webview(spec.label)) return error("a web view labelled " + spec.label + " already exists");

  std::string label = spec.label;
  WebKitWebView* view = new_app_web_view({
      .context = context_,
      // Any live view of the window will do as the peer, so closing the first
      // one changes nothing for the rest.
      .related = process_peer(window),
      .scripts = &scripts_,
      .init_script = spec.init_script,
      .background = spec.background,
      .foreign = [this, label](const char* url, bool user_gesture) { hand_to_system(label, url, user_gesture); },
      .user_input = [this, label] { user_input_in(label); },
      .top_level_guard = top_level_guard_,
  });
  GtkWidget* widget = GTK_WIDGET(view);

  WebViewRecord view_record;
  view_record.view = view;
  view_record.window = std::string(window);
  view_record.page = spec.page;
  view_record.auto_resize = own;
  view_record.logical = GdkRectangle{static_cast<int>(std::lround(spec.bounds.x)), static_cast<int>(std::lround(spec.bounds.y)),
                                     std::max(1, static_cast<int>(std::lround(spec.bounds.width))),
                                     std::max(1, static_cast<int>(std::lround(spec.bounds.height)))};
  webviews_.emplace(spec.label, view_record);
  webview_order_.push_back(spec.label);
  set_label_live(spec.label, true);

  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_view_message), this);
  gtk_overlay_add_overlay(record->overlay, widget);
  raise_chrome(*record);
  gtk_widget_show(widget);
  std::string uri = std::string(kAppPrefix) + spec.page;
  webkit_web_view_load_uri(view, uri.c_str());
  watch_process_start(std::string(window));
  return {};
}

WebKitWebView* GtkHost::process_peer(std::string_view window) {
  for (const auto& label : webview_order_) {
    const auto& record = webviews_.at(label);
    if (record.window == window) return record.view;
  }
  return nullptr;
}

void GtkHost::hand_to_system(const std::string& webview, const char* url, bool user_gesture) {
  auto* record = find_webview(webview);
  if (!record || !foreign_navigation_) return;
  auto* window = find_window(record->window);
  if (!window || !window->hand_offs.allow(url, user_gesture, HandOffLimit::Clock::now())) return;
  foreign_navigation_(record->window, webview, url);
}

void GtkHost::user_input_in(const std::string& webview) {
  auto* record = find_webview(webview);
  if (!record) return;
  if (auto* window = find_window(record->window)) window->hand_offs.user_input();
}

void GtkHost::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* host = static_cast<GtkHost*>(self);
  host->any_page_committed_ = true;
  auto* record = host->find_webview(host->label_of(view));
  if (!record) return;
  if (auto* window = host->find_window(record->window)) host->process_came_up(*window);
}

// A committed page is the web process's first answer that does not depend on
// the bridge or on the page's own scripts; app pages come from memory, so
// only a process that never starts misses it.
void GtkHost::watch_process_start(const std::string& window) {
  auto* record = find_window(window);
  if (!record || record->process_up || record->start_watch) return;
  auto* watch = new std::pair<GtkHost*, std::string>(this, window);
  record->start_watch = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(start_bound_.count()),
      [](gpointer data) -> gboolean {
        auto& [host, window] = *static_cast<std::pair<GtkHost*, std::string>*>(data);
        if (auto* record = host->find_window(window)) record->start_watch = 0;
        host->process_never_started(window);
        return G_SOURCE_REMOVE;
      },
      watch, [](gpointer data) { delete static_cast<std::pair<GtkHost*, std::string>*>(data); });
}

void GtkHost::process_came_up(WindowRecord& record) {
  record.process_up = true;
  if (record.start_watch) g_source_remove(record.start_watch);
  record.start_watch = 0;
}

void GtkHost::process_never_started(const std::string& window) {
  auto* record = find_window(window);
  if (!record || record->process_up) return;
  g_printerr("cadra: the web process of window %s did not start within %g s; it is not started again\n",
             window.c_str(), static_cast<double>(start_bound_.count()) / 1000.0);
  std::vector<std::string> views;
  WebKitWebView* peer = nullptr;
  for (const auto& label : webview_order_) {
    auto& view = webviews_.at(label);
    if (view.window != window) continue;
    // Its end, which the engine reports next, has been handled here.
    view.process_lost = true;
    views.push_back(label);
    peer = view.view;
  }
  recovery_.never_started(window, views);
  show_stopped_notice(window, kNotStartedText);
  // Ends the process that hangs, so that trying again starts a new one.
  if (peer) webkit_web_view_terminate_web_process(peer);
}

void GtkHost::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  std::string label = host->label_of(view);
  auto* record = host->find_webview(label);
  // A process the window gave up on, and ended itself, is handled already.
  if (record && record->process_lost) return;
  // An engine that never showed a single page cannot run on this machine.
  if (!host->any_page_committed_ && host->engine_failure_) {
    host->engine_failure_(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the web engine ran out of memory"
                                                                             : "the web engine process failed to start");
    return;
  }
  if (!record) return;
  record->process_lost = true;
  if (auto* window = host->find_window(record->window)) window->process_up = false;
  g_printerr("cadra: the web process of %s ended (%s)\n", label.c_str(),
             reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
             : reason == WEBKIT_WEB_PROCESS_CRASHED            ? "it crashed"
                                                               : "it was ended");
  host->recovery_.view_lost(record->window, label);
}

gboolean GtkHost::on_view_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  return host->view_messages_ && host->view_messages_(view, message);
}

void GtkHost::reload_app_page(const std::string& webview) {
  auto* record = find_webview(webview);
  if (!record) return;
  record->process_lost = false;
  watch_process_start(record->window);
  // The app page it showed, else the one it started with.
  const char* shown = webkit_web_view_get_uri(record->view);
  std::string uri = shown && std::string_view(shown).starts_with(kAppPrefix) ? shown : std::string(kAppPrefix) + record->page;
  webkit_web_view_load_uri(record->view, uri.c_str());
}

void GtkHost::show_stopped_notice(const std::string& window, const char* text) {
  auto* record = find_window(window);
  if (!record || record->stopped_notice) return;
  record->stopped_notice = new_stopped_notice(text, [this, window] {
    // Not inside the button's own signal: trying again destroys the button.
    post_to_main([this, window] {
      auto* record = find_window(window);
      if (!record || !record->stopped_notice) return;
      hide_stopped_notice(*record);
      recovery_.try_again(window);
    });
  });
  gtk_overlay_add_overlay(record->overlay, record->stopped_notice);
  raise_chrome(*record);
  gtk_widget_show_all(record->stopped_notice);
}

void GtkHost::hide_stopped_notice(WindowRecord& record) {
  if (!record.stopped_notice) return;
  gtk_widget_destroy(record.stopped_notice);
  record.stopped_notice = nullptr;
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

}  // namespace cadra::host::gtk
