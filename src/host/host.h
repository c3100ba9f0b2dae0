#pragma once
// The desktop framework layer: windows and child web views addressed by
// labels, events to pages, window events and main-thread tasks. Everything
// above it (dispatcher, tabs, appearance, preview, downloads) talks to this
// interface, so it builds and tests without a display; the GTK/WebKit backend
// lives in host/gtk/, and tests use tests/support/fake_host.h.
//
// Threads: every method may be called from any thread. The GTK backend runs
// the work on the main thread and, when called from another thread, waits for
// it there. Operations on a label that no longer exists fail (Result) or do
// nothing (void), never crash.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace cadra::host {

struct Rgba {
  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  bool operator==(const Rgba&) const = default;
};

struct Size {
  uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// Physical pixels unless a name says otherwise.
struct Bounds {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool operator==(const Bounds&) const = default;
};

struct LogicalBounds {
  double x = 0, y = 0, width = 0, height = 0;
};

enum class Theme { light, dark };

enum class WindowEventKind { resized, scale_changed, moved, close_requested, focused, unfocused, theme_changed, destroyed };

struct WindowEvent {
  WindowEventKind kind;
};

// A child web view showing an app page ("index.html", "tabs.html").
struct WebViewSpec {
  std::string label;
  std::string page;         // path below the app origin, without the leading "/"
  std::string init_script;  // runs in the top document before the page's own scripts; may be empty
  Rgba background;
  LogicalBounds bounds;
};

// A window created together with its own web view (both with `label`).
struct WindowSpec {
  std::string label;
  std::string title;
  std::string page;
  std::string init_script;
  double width = 0, height = 0;          // logical inner size
  double min_width = 0, min_height = 0;  // logical
  std::optional<std::pair<double, double>> position;  // logical; none lets the system choose
  bool decorations = true;
  Rgba background;
};

// Where a main-thread task stands against the window's own work.
enum class MainPriority {
  // Before drawing and input, in the order queued: answers and hand-backs
  // that someone waits for.
  prompt,
  // Below drawing and input: work that comes back again and again (a long
  // queue served in turns), so that however long it lasts, the windows keep
  // drawing and taking the user's keys between its turns.
  below_drawing,
};

// A task on the main thread that any thread may ask for. Raising it
// allocates nothing and cannot fail, so that what must reach the main thread
// gets there when memory runs short too. Raises that come before the task
// has run are served by one run; a raise while it runs runs it again after.
// The signal is made and destroyed on the main thread, and outlives every
// thread that raises it; once destroyed, its task never runs.
class MainThreadSignal {
 public:
  virtual ~MainThreadSignal() = default;
  virtual void raise() noexcept = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // --- windows
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual bool window_exists(std::string_view window) = 0;
  virtual Result<Size> window_inner_size(std::string_view window) = 0;  // physical
  virtual Result<double> window_scale_factor(std::string_view window) = 0;
  virtual Result<bool> window_is_fullscreen(std::string_view window) = 0;
  virtual Result<bool> window_is_maximized(std::string_view window) = 0;
  // The height of the sizing frame at the window's scale, physical pixels.
  virtual Result<uint32_t> window_resize_frame(std::string_view window) = 0;
  virtual Result<std::optional<Theme>> window_system_theme(std::string_view window) = 0;
  virtual void set_window_theme(std::string_view window, std::optional<Theme> theme) = 0;
  virtual void set_window_background(std::string_view window, Rgba color) = 0;
  virtual Result<void> minimize_window(std::string_view window) = 0;
  virtual Result<void> toggle_maximize_window(std::string_view window) = 0;
  virtual Result<void> start_window_drag(std::string_view window) = 0;
  virtual Result<void> close_window(std::string_view window) = 0;
  // Repaints the window's own chrome (the caption buttons).
  virtual void redraw_window(std::string_view window) = 0;
  // The listener runs on the main thread for every event of that window.
  virtual Result<void> on_window_event(std::string_view window, std::function<void(const WindowEvent&)> listener) = 0;

  // --- web views
  virtual Result<void> create_webview(std::string_view window, const WebViewSpec& spec) = 0;
  virtual std::vector<std::string> webview_labels() = 0;
  virtual bool webview_exists(std::string_view webview) = 0;
  virtual std::optional<std::string> window_of_webview(std::string_view webview) = 0;
  // The window's own web view stops following the window's size.
  virtual Result<void> disable_auto_resize(std::string_view webview) = 0;
  virtual Result<void> set_webview_bounds(std::string_view webview, Bounds bounds) = 0;
  virtual Result<void> show_webview(std::string_view webview) = 0;
  virtual Result<void> hide_webview(std::string_view webview) = 0;
  virtual Result<void> focus_webview(std::string_view webview) = 0;
  virtual Result<void> close_webview(std::string_view webview) = 0;
  virtual void set_webview_background(std::string_view webview, Rgba color) = 0;

  // --- application
  virtual void set_app_theme(std::optional<Theme> theme) = 0;
  // The listener runs on the main thread each time the desktop switches
  // between light and dark (what window_system_theme answers changes).
  virtual void on_system_theme_change(std::function<void()> listener) = 0;
  // Events reach only pages of the app origin. Emitting to a label that does
  // not exist fails. Payloads keep their key order.
  virtual Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) = 0;
  virtual Result<void> emit_all(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Queues the task on the main thread and returns at once; it runs at the
  // prompt priority, in the order queued.
  virtual void run_on_main(std::function<void()> task) = 0;
  // A signal that runs `task` on the main thread at `priority` each time it
  // is raised. Main thread only.
  virtual std::unique_ptr<MainThreadSignal> main_thread_signal(MainPriority priority, std::function<void()> task) = 0;
};

}  // namespace cadra::host
