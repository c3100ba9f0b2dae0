#include "host/gtk/system_theme.h"

#include <gtk/gtk.h>

#include <cstring>
#include <string>

namespace cadra::host::gtk {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
// Until a portal answers, the theme name counts, so its answer is awaited
// without holding anything up; one that has not answered in this time will
// not.
constexpr int kPortalReadTimeoutMs = 60000;

int encode(Theme theme) { return static_cast<int>(theme); }

}  // namespace

SystemThemeWatcher::SystemThemeWatcher(std::function<void()> changed) : changed_(std::move(changed)) {
  theme_name_handler_ =
      g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name", G_CALLBACK(on_theme_name), this);
  read_theme_name();
  last_ = current();
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, on_bus, this);
}

SystemThemeWatcher::~SystemThemeWatcher() {
  // Pending calls then finish with "cancelled" (their tasks check the
  // cancellable even after a result was set), and their callbacks leave
  // `this` alone on any error.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (read_cancellable_) {
    g_cancellable_cancel(read_cancellable_);
    g_object_unref(read_cancellable_);
  }
  if (theme_name_handler_) g_signal_handler_disconnect(gtk_settings_get_default(), theme_name_handler_);
  if (portal_watch_) g_bus_unwatch_name(portal_watch_);
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

std::optional<Theme> SystemThemeWatcher::current() const {
  int known = portal_.load();
  if (known == kUntold) known = theme_name_.load();
  if (known == kUntold) return std::nullopt;
  return static_cast<Theme>(known);
}

void SystemThemeWatcher::on_bus(GObject*, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    // No session bus: the theme name is all there is.
    g_error_free(error);
    return;
  }
  auto* watcher = static_cast<SystemThemeWatcher*>(self);
  watcher->bus_ = bus;
  // Subscribed before any read, so that no change falls between them. The
  // bus delivers the signals of whichever process owns the portal's name.
  watcher->subscription_ = g_dbus_connection_signal_subscribe(
      bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearanceNamespace,
      G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, watcher, nullptr);
  // Starting the portal where the bus can start it, as a first read would.
  watcher->portal_watch_ = g_bus_watch_name_on_connection(bus, kPortalName, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                                          on_portal_appeared, on_portal_vanished, watcher, nullptr);
}

void SystemThemeWatcher::on_portal_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
  auto* watcher = static_cast<SystemThemeWatcher*>(self);
  if (watcher->read_cancellable_) {
    g_cancellable_cancel(watcher->read_cancellable_);
    g_object_unref(watcher->read_cancellable_);
  }
  watcher->read_cancellable_ = g_cancellable_new();
  watcher->signalled_ = false;
  g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                         g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPortalReadTimeoutMs, watcher->read_cancellable_, on_read, watcher);
}

void SystemThemeWatcher::on_portal_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* watcher = static_cast<SystemThemeWatcher*>(self);
  if (watcher->read_cancellable_) {
    g_cancellable_cancel(watcher->read_cancellable_);
    g_object_unref(watcher->read_cancellable_);
    watcher->read_cancellable_ = nullptr;
  }
  watcher->portal_.store(kUntold);
  watcher->notify_if_changed();
}

void SystemThemeWatcher::on_read(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // Cancelled means `self` or that portal is gone; any other failure means
    // the portal does not tell.
    g_error_free(error);
    return;
  }
  auto* watcher = static_cast<SystemThemeWatcher*>(self);
  if (!watcher->signalled_) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    watcher->set_portal_scheme(value);
    g_variant_unref(value);
    watcher->notify_if_changed();
  }
  g_variant_unref(reply);
}

void SystemThemeWatcher::on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                            GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* name_space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  if (std::strcmp(name_space, kAppearanceNamespace) == 0 && std::strcmp(key, kColorSchemeKey) == 0) {
    auto* watcher = static_cast<SystemThemeWatcher*>(self);
    watcher->signalled_ = true;
    watcher->set_portal_scheme(value);
    watcher->notify_if_changed();
  }
  g_variant_unref(value);
}

void SystemThemeWatcher::on_theme_name(GObject*, GParamSpec*, gpointer self) {
  auto* watcher = static_cast<SystemThemeWatcher*>(self);
  watcher->read_theme_name();
  watcher->notify_if_changed();
}

void SystemThemeWatcher::set_portal_scheme(GVariant* value) {
  // Read answers the value wrapped in one more variant than the signal does,
  // and some portals wrap it twice.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* unwrapped = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = unwrapped;
  }
  // 1 prefers dark, 2 prefers light; 0 (no preference) and anything else
  // leave the choice to the GTK theme.
  int scheme = kUntold;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    const uint32_t number = g_variant_get_uint32(inner);
    if (number == 1) scheme = encode(Theme::dark);
    if (number == 2) scheme = encode(Theme::light);
  }
  g_variant_unref(inner);
  portal_.store(scheme);
}

void SystemThemeWatcher::read_theme_name() {
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
  if (!name) {
    theme_name_.store(kUntold);
    return;
  }
  std::string text(name);
  g_free(name);
  for (char& c : text) c = static_cast<char>(g_ascii_tolower(c));
  theme_name_.store(encode(text.find("dark") != std::string::npos ? Theme::dark : Theme::light));
}

void SystemThemeWatcher::notify_if_changed() {
  const std::optional<Theme> now = current();
  if (now == last_) return;
  last_ = now;
  if (changed_) changed_();
}

}  // namespace cadra::host::gtk
