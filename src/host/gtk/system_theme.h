#pragma once
// The desktop's light or dark preference, followed for the life of the
// program: the portal setting org.freedesktop.appearance color-scheme where a
// portal answers, else a GTK theme whose name says "dark".
//
// Nothing here waits on the main thread. The portal's name is watched on the
// session bus: each time a portal appears (at start, later, or again after a
// restart) it is asked asynchronously, however late it answers within a
// minute, and its SettingChanged signal keeps the answer current; when it
// goes away the theme name counts again. GTK's gtk-theme-name (which the
// desktop's XSETTINGS daemon changes) is followed through its notify signal;
// current() only reads what they left.
#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <optional>

#include "host/host.h"

namespace cadra::host::gtk {

class SystemThemeWatcher {
 public:
  // Main thread, after GTK is initialised. `changed` runs on the main thread
  // each time the preference that current() answers changes.
  explicit SystemThemeWatcher(std::function<void()> changed);
  // Main thread. No callback runs after it.
  ~SystemThemeWatcher();
  SystemThemeWatcher(const SystemThemeWatcher&) = delete;
  SystemThemeWatcher& operator=(const SystemThemeWatcher&) = delete;

  // Any thread. The portal's preference once it has told one (dark or light),
  // else the GTK theme name's; nothing when neither tells. Until the portal's
  // first answer arrives, the theme name's.
  std::optional<Theme> current() const;

 private:
  static void on_bus(GObject* source, GAsyncResult* result, gpointer self);
  static void on_portal_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer self);
  static void on_portal_vanished(GDBusConnection* bus, const gchar* name, gpointer self);
  static void on_read(GObject* source, GAsyncResult* result, gpointer self);
  static void on_setting_changed(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                                 const gchar* signal, GVariant* parameters, gpointer self);
  static void on_theme_name(GObject* settings, GParamSpec* spec, gpointer self);

  void set_portal_scheme(GVariant* value);
  void read_theme_name();
  void notify_if_changed();

  std::function<void()> changed_;
  GCancellable* cancellable_ = g_cancellable_new();
  // The read of the portal now on the bus; cancelled when it goes away.
  GCancellable* read_cancellable_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  guint portal_watch_ = 0;
  gulong theme_name_handler_ = 0;
  // Set once a SettingChanged arrived from the portal now on the bus: the
  // answer to its read may be older than it.
  bool signalled_ = false;
  // What the two sources say: kUntold, or a Theme as an int.
  static constexpr int kUntold = -1;
  std::atomic<int> portal_{kUntold};
  std::atomic<int> theme_name_{kUntold};
  std::optional<Theme> last_;  // main thread: what `changed_` last saw
};

}  // namespace cadra::host::gtk
