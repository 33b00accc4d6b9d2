/*
 * Makes one blocking property call on the session bus from a detached thread, so the caller goes
 * on without waiting for the bus.
 */
#include "app/a11y/a11y_switch.h"

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log/applog.h"
#include "core/runtime/thread.h"

namespace talvex {

void enable_a11y_bus() {
  const char* flag = std::getenv("TALVEX_A11Y_ENABLE");
  // The match is exact: "true" or "01" counts as unset and leaves the desktop as it is.
  if (!flag || std::strcmp(flag, "1") != 0) return;

  // A private connection, closed afterwards; the process-wide session connection is left alone.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!conn) return;

  GError* err = nullptr;
  // The -1 takes GDBus's default time limit. The call consumes the floating variant from
  // g_variant_new, so only the reply and the error are released here.
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "ScreenReaderEnabled", g_variant_new_boolean(TRUE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  // A null reply means the call failed; err then holds the reason, which is freed without being
  // logged.
  log_line(std::string("talvex: accessibility bus enabled: ") + (reply ? "true" : "false"));
  if (reply) g_variant_unref(reply);
  if (err) g_error_free(err);
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

void a11y_bus_thread() { enable_a11y_bus(); }

void start_a11y_bus_thread() {
  auto h = spawn_thread("", a11y_bus_thread);
  h.detach();
}

}  // namespace talvex
