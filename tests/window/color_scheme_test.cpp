#include <gio/gio.h>

#include "tests/window/shell_fixture.h"

namespace talvex::test {
namespace {

// The desktop settings portal, reduced to the one setting the page follows.
class FakePortal {
 public:
  explicit FakePortal(guint32 scheme) : scheme_(scheme) {
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection of its own, not the shared one from g_bus_get_sync, makes the portal a separate
    // peer on the bus.
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    const char* xml =
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           GDBusMethodInvocation* inv, gpointer data) {
          // Runs in the main context of the thread that registered the object, here the test's
          // own, so reads are answered while pump_until turns the loop. The arguments are ignored:
          // any setting asked for gets the scheme.
          auto* self = static_cast<FakePortal*>(data);
          g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", g_variant_new_uint32(self->scheme_)));
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The name is requested after the object is registered, so a client that finds the name also
    // finds something to answer it.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  ~FakePortal() { g_object_unref(conn_); }
  void change(guint32 scheme) {
    // Stored before the signal goes out, so a client that reads the setting again on the signal
    // gets the new value.
    scheme_ = scheme;
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(scheme)),
                                  nullptr);
    // Sends the queued signal out before returning.
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 private:
  GDBusConnection* conn_ = nullptr;
  guint32 scheme_;
};

bool prefers_dark() {
  // g_object_get writes a gboolean, which is an int, so a C++ bool would be too small to receive
  // it.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

TEST(ColorScheme, PageFollowsTheDesktopPreference) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  FakePortal portal(1);
  ShellSpec spec;
  spec.context = generated_context(embedded_page_assets());
  spec.single_instance = false;
  ShellApp app(std::move(spec));
  ASSERT_TRUE(pump_until(prefers_dark));
  app.create_main_window("main");
  auto dark_media = [&] {
    return run_js(app.page("main")->widget(), "return matchMedia('(prefers-color-scheme: dark)').matches");
  };
  ASSERT_TRUE(pump_until([&] { return dark_media() == "true"; }));
  portal.change(2);
  // GTK's setting is awaited before the page's query, so a failure tells which link of the path
  // broke.
  ASSERT_TRUE(pump_until([] { return !prefers_dark(); }));
  ASSERT_TRUE(pump_until([&] { return dark_media() == "false"; }));
  portal.change(1);
  ASSERT_TRUE(pump_until([&] { return dark_media() == "true"; }));
}

}  // namespace
}  // namespace talvex::test
