/*
 * Applies the desktop's colour preference to GTK by asking the settings portal over the session
 * bus. The setup call subscribes to changes and then sends an asynchronous read; on_read and
 * on_changed both hand the value they get to apply, which unwraps it, sets the GTK property and
 * drops the reference. Replies and signals arrive through the GLib main loop, so the preference
 * takes effect once that runs.
 */
#include "shell/color_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace talvex {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// 1 asks for dark, 2 for light, 0 for no preference (light, as the toolkit's default).
void apply(GVariant* value) {
  // Takes over the caller's reference and peels off variant layers until a plain value is left:
  // none for a change signal, one for a ReadOne reply, two for a Read reply.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (!value) return;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", g_variant_get_uint32(value) == 1,
                 nullptr);
  }
  g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* res, gpointer method) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  // The method name travels as user data, so a failed Read ends here instead of calling itself
  // again.
  if (!reply) {
    // Older portals know only Read, which wraps the value once more.
    if (g_strcmp0(static_cast<const char*>(method), "ReadOne") == 0 &&
        g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
      g_dbus_connection_call(G_DBUS_CONNECTION(source), kPortal, kPortalPath, kSettings, "Read",
                             g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                             5000, nullptr, on_read, const_cast<char*>("Read"));
    g_clear_error(&err);
    return;
  }
  apply(g_variant_get_child_value(reply, 0));
  g_variant_unref(reply);
}

void on_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer) {
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The two strings are borrowed from params, while value is a new reference that apply or the
  // branch below must release.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
    apply(value);
  } else if (value) {
    g_variant_unref(value);
  }
}

}  // namespace

void follow_desktop_color_scheme() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  // Subscribed before the first read, so a change made between the two is still reported.
  g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPortalPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_changed, nullptr, nullptr);
  g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "ReadOne", g_variant_new("(ss)", kNamespace, kKey),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_read,
                         const_cast<char*>("ReadOne"));
  // The connection lives with the process, keeping the subscription.
}

}  // namespace talvex
