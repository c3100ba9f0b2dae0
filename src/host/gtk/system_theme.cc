#include "host/gtk/system_theme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

#include "host/gtk/main_thread.h"

namespace cadra::host::gtk {
namespace {

std::optional<Theme> portal_theme() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr, G_DBUS_CALL_FLAGS_NONE, 500,
      nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // The value arrives wrapped in one or two variants depending on the portal.
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<Theme> theme;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    uint32_t scheme = g_variant_get_uint32(value);
    if (scheme == 1) theme = Theme::dark;
    if (scheme == 2) theme = Theme::light;
  }
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return theme;
}

std::optional<Theme> gtk_theme_name_theme() {
  return call_on_main([]() -> std::optional<Theme> {
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
    if (!name) return std::nullopt;
    std::string text(name);
    g_free(name);
    for (auto& c : text) c = static_cast<char>(g_ascii_tolower(c));
    return text.find("dark") != std::string::npos ? Theme::dark : Theme::light;
  });
}

}  // namespace

std::optional<Theme> system_theme() {
  if (auto theme = portal_theme()) return theme;
  return gtk_theme_name_theme();
}

}  // namespace cadra::host::gtk
