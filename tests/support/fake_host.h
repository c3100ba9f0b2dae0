/*
 * An in-memory host::Host in which all state sits in label-keyed maps behind one non-recursive
 * mutex. Every window gets a web view of the same label, and a label taken by either a window or a
 * web view cannot be created again. order_ records creation order for webview_labels, while
 * window_labels follows the map's sorted order. Tests inject failures by operation name, and each
 * override that honors them checks this before it changes anything. Window and theme listeners are
 * copied under the lock and run after it is released, so they can call back into the fake.
 */
#pragma once
// An in-memory Host for unit tests: windows and web views are records, every
// event emitted is kept, and tests can fail chosen operations or fire window
// events. Thread-safe; run_on_main and main-thread signals run their tasks at
// once on the caller.
#include <map>
#include <mutex>
#include <set>

#include "host/host.h"

namespace cadra::testing {

// bounds stays empty until set_webview_bounds; web views start visible with auto-resize on.
struct FakeWebView {
  std::string window;
  host::WebViewSpec spec;
  std::optional<host::Bounds> bounds;
  bool visible = true;
  bool auto_resize = true;
  host::Rgba background;
};

// The defaults stand in for a real window until a test changes them through with_window; listeners
// collect on_window_event callbacks and are dropped with the window.
struct FakeWindow {
  host::WindowSpec spec;
  host::Size inner{1024, 768};
  double scale = 1.0;
  bool fullscreen = false;
  bool maximized = false;
  bool minimized = false;
  uint32_t resize_frame = 8;
  std::optional<host::Theme> system_theme = host::Theme::dark;
  std::optional<host::Theme> theme;
  host::Rgba background;
  int redraws = 0;
  std::vector<std::function<void(const host::WindowEvent&)>> listeners;
};

struct EmittedEvent {
  std::string target;  // a label, or "*" for all
  std::string event;
  nlohmann::ordered_json payload;
};

// Every public method takes mutex_, except fire and close_window, which release it before
// listeners run; a test callback must therefore never run while the lock is held.
class FakeHost : public host::Host {
 public:
  // Adds a window with its own web view of the same label, as the framework
  // does for a configured window.
  void add_window(const std::string& label, host::Size inner = {1024, 768}, double scale = 1.0) {
    // Unlike create_window, this records no call, so calls() lists only what the code under test
    // did; an existing entry with the same label is replaced.
    std::lock_guard lock(mutex_);
    FakeWindow window;
    window.spec.label = label;
    window.inner = inner;
    window.scale = scale;
    windows_[label] = std::move(window);
    FakeWebView own;
    own.window = label;
    own.spec.label = label;
    own.spec.page = "index.html";
    webviews_[label] = own;
    order_.push_back(label);
  }

  // Fires a window event to its listeners (outside the fake's lock).
  void fire(const std::string& window, host::WindowEventKind kind) {
    std::vector<std::function<void(const host::WindowEvent&)>> listeners;
    {
      std::lock_guard lock(mutex_);
      auto found = windows_.find(window);
      if (found == windows_.end()) return;
      // Listeners are copied, so a listener that registers another one during the loop does not
      // disturb the iteration.
      listeners = found->second.listeners;
      // The window and its web views are removed before listeners run, so a listener that asks
      // window_exists sees false.
      if (kind == host::WindowEventKind::destroyed) remove_window_locked(window);
    }
    // The lock is released here because a listener may call any Host method, and mutex_ would
    // deadlock on a second lock from this thread.
    for (auto& listener : listeners) listener(host::WindowEvent{kind});
  }

  // Makes the named operation fail with this text until cleared.
  void fail(const std::string& operation, const std::string& message) {
    std::lock_guard lock(mutex_);
    // One message per operation; a later call replaces it. Only overrides that call failure()
    // under this name honor it, for example window_is_fullscreen and toggle_maximize_window never
    // fail this way.
    failures_[operation] = message;
  }
  void clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
  }

  template <class F>
  auto with_window(const std::string& label, F f) {
    std::lock_guard lock(mutex_);
    // at() throws std::out_of_range for an unknown label; f runs under the lock, so it must not
    // call back into the fake.
    return f(windows_.at(label));
  }
  template <class F>
  auto with_webview(const std::string& label, F f) {
    std::lock_guard lock(mutex_);
    return f(webviews_.at(label));
  }
  std::vector<EmittedEvent> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<std::string> focused() {
    std::lock_guard lock(mutex_);
    return focused_;
  }
  std::optional<host::Theme> app_theme() {
    std::lock_guard lock(mutex_);
    return app_theme_;
  }
  // The desktop switches to `theme`: every window reports it, then the
  // listeners run (as the real host does, one after the other).
  void switch_system_theme(std::optional<host::Theme> theme) {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(mutex_);
      // Every window is updated before any listener runs, so a listener that reads any window's
      // system theme sees the new value.
      for (auto& [label, window] : windows_) window.system_theme = theme;
      listeners = system_theme_listeners_;
    }
    for (auto& listener : listeners) listener();
  }

  // --- Host
  Result<void> create_window(const host::WindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    // A failure is checked before anything else, so a failed create leaves no window, web view or
    // call behind.
    if (auto f = failure("create_window")) return *f;
    // A label used by an existing window or by any web view is refused, since the new window
    // brings a web view of that label.
    if (windows_.count(spec.label) || webviews_.count(spec.label)) return error("a window labelled " + spec.label + " already exists");
    FakeWindow window;
    window.spec = spec;
    // The spec's width and height become the inner size, cast to uint32_t.
    window.inner = {static_cast<uint32_t>(spec.width), static_cast<uint32_t>(spec.height)};
    window.background = spec.background;
    windows_[spec.label] = window;
    FakeWebView own;
    own.window = spec.label;
    own.spec.label = spec.label;
    own.spec.page = spec.page;
    own.spec.init_script = spec.init_script;
    own.background = spec.background;
    webviews_[spec.label] = own;
    order_.push_back(spec.label);
    // Calls are recorded as "operation label", e.g. "create_window main".
    calls_.push_back("create_window " + spec.label);
    return {};
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (auto& [label, _] : windows_) labels.push_back(label);
    return labels;
  }
  bool window_exists(std::string_view window) override {
    std::lock_guard lock(mutex_);
    return windows_.count(std::string(window)) > 0;
  }
  Result<host::Size> window_inner_size(std::string_view window) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure("window_inner_size")) return *f;
    auto* w = find_window(window);
    if (!w) return error("window not found");
    // A minimized window reports 0x0; minimized is set only through with_window, because
    // minimize_window records a call without changing it.
    if (w->minimized) return host::Size{0, 0};
    return w->inner;
  }
  Result<double> window_scale_factor(std::string_view window) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure("window_scale_factor")) return *f;
    auto* w = find_window(window);
    if (!w) return error("window not found");
    return w->scale;
  }
  Result<bool> window_is_fullscreen(std::string_view window) override {
    std::lock_guard lock(mutex_);
    auto* w = find_window(window);
    if (!w) return error("window not found");
    return w->fullscreen;
  }
  Result<bool> window_is_maximized(std::string_view window) override {
    std::lock_guard lock(mutex_);
    auto* w = find_window(window);
    if (!w) return error("window not found");
    return w->maximized;
  }
  Result<uint32_t> window_resize_frame(std::string_view window) override {
    std::lock_guard lock(mutex_);
    auto* w = find_window(window);
    if (!w) return error("window not found");
    return w->resize_frame;
  }
  Result<std::optional<host::Theme>> window_system_theme(std::string_view window) override {
    std::lock_guard lock(mutex_);
    auto* w = find_window(window);
    if (!w) return error("window not found");
    return w->system_theme;
  }
  // The void setters ignore labels without a window instead of failing.
  void set_window_theme(std::string_view window, std::optional<host::Theme> theme) override {
    std::lock_guard lock(mutex_);
    if (auto* w = find_window(window)) w->theme = theme;
  }
  void set_window_background(std::string_view window, host::Rgba color) override {
    std::lock_guard lock(mutex_);
    if (auto* w = find_window(window)) w->background = color;
  }
  // record takes mutex_ itself, so this override must not lock first.
  Result<void> minimize_window(std::string_view window) override { return record("minimize_window", window); }
  Result<void> toggle_maximize_window(std::string_view window) override {
    std::lock_guard lock(mutex_);
    auto* w = find_window(window);
    if (!w) return error("window not found");
    w->maximized = !w->maximized;
    calls_.push_back("toggle_maximize_window " + std::string(window));
    return {};
  }
  Result<void> start_window_drag(std::string_view window) override { return record("start_window_drag", window); }
  // The lock is released before fire, which takes it again to remove the window and its web views
  // and then runs the destroyed listeners.
  Result<void> close_window(std::string_view window) override {
    {
      std::lock_guard lock(mutex_);
      if (auto f = failure("close_window")) return *f;
      if (!find_window(window)) return error("window not found");
      calls_.push_back("close_window " + std::string(window));
    }
    fire(std::string(window), host::WindowEventKind::destroyed);
    return {};
  }
  void redraw_window(std::string_view window) override {
    std::lock_guard lock(mutex_);
    if (auto* w = find_window(window)) w->redraws++;
  }
  Result<void> on_window_event(std::string_view window, std::function<void(const host::WindowEvent&)> listener) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure("on_window_event")) return *f;
    auto* w = find_window(window);
    if (!w) return error("window not found");
    w->listeners.push_back(std::move(listener));
    return {};
  }

  Result<void> create_webview(std::string_view window, const host::WebViewSpec& spec) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure("create_webview")) return *f;
    if (!find_window(window)) return error("window not found");
    // Only web view labels are checked here, so a new web view can be added to a window, but never
    // under a label that is already taken.
    if (webviews_.count(spec.label)) return error("a web view labelled " + spec.label + " already exists");
    FakeWebView view;
    view.window = std::string(window);
    view.spec = spec;
    view.background = spec.background;
    webviews_[spec.label] = view;
    order_.push_back(spec.label);
    calls_.push_back("create_webview " + spec.label);
    return {};
  }
  std::vector<std::string> webview_labels() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    // Walks order_ to keep creation order; labels of web views that were closed, or removed with
    // their window, are skipped.
    for (auto& label : order_)
      if (webviews_.count(label)) labels.push_back(label);
    return labels;
  }
  bool webview_exists(std::string_view webview) override {
    std::lock_guard lock(mutex_);
    return webviews_.count(std::string(webview)) > 0;
  }
  std::optional<std::string> window_of_webview(std::string_view webview) override {
    std::lock_guard lock(mutex_);
    auto* v = find_webview(webview);
    // An unknown web view gives nullopt rather than an error.
    if (!v) return std::nullopt;
    return v->window;
  }
  Result<void> disable_auto_resize(std::string_view webview) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure("disable_auto_resize")) return *f;
    auto* v = find_webview(webview);
    if (!v) return error("web view not found");
    v->auto_resize = false;
    return {};
  }
  Result<void> set_webview_bounds(std::string_view webview, host::Bounds bounds) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure("set_webview_bounds")) return *f;
    auto* v = find_webview(webview);
    if (!v) return error("web view not found");
    v->bounds = bounds;
    return {};
  }
  Result<void> show_webview(std::string_view webview) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure("show_webview")) return *f;
    auto* v = find_webview(webview);
    if (!v) return error("web view not found");
    v->visible = true;
    return {};
  }
  Result<void> hide_webview(std::string_view webview) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure("hide_webview")) return *f;
    auto* v = find_webview(webview);
    if (!v) return error("web view not found");
    v->visible = false;
    return {};
  }
  Result<void> focus_webview(std::string_view webview) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure("focus_webview")) return *f;
    if (!find_webview(webview)) return error("web view not found");
    focused_ = std::string(webview);
    return {};
  }
  Result<void> close_webview(std::string_view webview) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure("close_webview")) return *f;
    // Only the web view goes; its window and its entry in order_ remain.
    if (!webviews_.erase(std::string(webview))) return error("web view not found");
    calls_.push_back("close_webview " + std::string(webview));
    return {};
  }
  void set_webview_background(std::string_view webview, host::Rgba color) override {
    std::lock_guard lock(mutex_);
    if (auto* v = find_webview(webview)) v->background = color;
  }
  void set_app_theme(std::optional<host::Theme> theme) override {
    std::lock_guard lock(mutex_);
    app_theme_ = theme;
  }
  void on_system_theme_change(std::function<void()> listener) override {
    std::lock_guard lock(mutex_);
    system_theme_listeners_.push_back(std::move(listener));
  }
  Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure("emit_to")) return *f;
    // The target may be a web view or a window label; an unknown label fails before anything is
    // kept.
    if (!find_webview(label) && !find_window(label)) return error("no web view labelled " + std::string(label));
    emitted_.push_back({std::string(label), std::string(event), payload});
    return {};
  }
  Result<void> emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure("emit_all")) return *f;
    // "*" marks an event sent to all targets.
    emitted_.push_back({"*", std::string(event), payload});
    return {};
  }
  // The task runs at once on the caller, so its effects are visible before run_on_main returns.
  void run_on_main(std::function<void()> task) override { task(); }
  // Raising the signal runs its task at once on the raiser, whatever the
  // priority, as run_on_main does.
  std::unique_ptr<host::MainThreadSignal> main_thread_signal(host::MainPriority,
                                                             std::function<void()> task) override {
    // Each raise runs the task again on the raising thread; raises are neither merged nor
    // deferred.
    struct RunsAtOnce final : host::MainThreadSignal {
      std::function<void()> task;
      void raise() noexcept override { task(); }
    };
    auto signal = std::make_unique<RunsAtOnce>();
    signal->task = std::move(task);
    return signal;
  }

 private:
  FakeWindow* find_window(std::string_view label) {
    auto found = windows_.find(std::string(label));
    return found == windows_.end() ? nullptr : &found->second;
  }
  FakeWebView* find_webview(std::string_view label) {
    auto found = webviews_.find(std::string(label));
    return found == webviews_.end() ? nullptr : &found->second;
  }
  // Answers the stored message as an Error, which callers return directly as the failed Result.
  std::optional<Error> failure(const std::string& operation) {
    auto found = failures_.find(operation);
    if (found == failures_.end()) return std::nullopt;
    return Error{found->second};
  }
  // Takes mutex_ itself; the caller must not hold it.
  Result<void> record(const std::string& operation, std::string_view window) {
    std::lock_guard lock(mutex_);
    if (auto f = failure(operation)) return *f;
    if (!find_window(window)) return error("window not found");
    calls_.push_back(operation + " " + std::string(window));
    return {};
  }
  // The caller must hold mutex_; every web view attached to the window goes with it, its own
  // included.
  void remove_window_locked(const std::string& window) {
    windows_.erase(window);
    for (auto it = webviews_.begin(); it != webviews_.end();) {
      if (it->second.window == window) it = webviews_.erase(it);
      else ++it;
    }
  }

  std::mutex mutex_;  // guards everything below
  std::map<std::string, FakeWindow> windows_;
  std::map<std::string, FakeWebView> webviews_;
  // Labels are only appended, never removed; lookups elsewhere filter out those that no longer
  // exist.
  std::vector<std::string> order_;
  std::vector<EmittedEvent> emitted_;
  std::vector<std::string> calls_;
  // Operation name to the failure message given by fail(); cleared only by clear_failures.
  std::map<std::string, std::string> failures_;
  std::optional<std::string> focused_;
  std::optional<host::Theme> app_theme_;
  std::vector<std::function<void()>> system_theme_listeners_;
};

}  // namespace cadra::testing
