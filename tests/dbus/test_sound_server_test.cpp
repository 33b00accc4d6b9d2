// The tests' own sound servers start on a desktop whose sound server already holds its names on the
// session bus, and leave that bus alone.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <string>

#include "tests/audio/private_pulse.h"
#include "tests/support/test_util.h"

using namespace talvex;

namespace {

// Blocks up to ten seconds for the bus daemon's answer. The call consumes a floating args, so
// callers pass a fresh g_variant_new and do not free it. A failed call is recorded with EXPECT,
// which does not stop the test, and null comes back; callers therefore check for null, and unref
// the reply otherwise.
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
  if (error) g_error_free(error);
  return reply;
}

// False also when the call itself failed, but then call_bus has already failed the test.
bool name_owned(GDBusConnection* bus, const char* name) {
  GVariant* reply = call_bus(bus, "NameHasOwner", g_variant_new("(s)", name));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

TEST(TestSoundServer, StartsBesideADesktopSoundServerAndNeverUsesItsBus) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << (error ? error->message : "");
  // What a desktop's running sound server holds.
  GVariant* reply = call_bus(bus, "RequestName", g_variant_new("(su)", "org.PulseAudio1", 4u /* do not queue */));
  ASSERT_NE(reply, nullptr);
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // The bus answers 1 only to a name's new primary owner. It stays owned while this connection
  // lives, so bus is released last.
  ASSERT_EQ(answer, 1u) << "the test took the name";

  const auto script = (test::source_dir() / "tests" / "env" / "run-in-env.sh").string();
  auto inside = test::run_process({script, "--pulse", "--", "pactl", "info"});
  EXPECT_EQ(inside.exit_code, 0) << inside.err;

  {
    // The inner block ends the server before the bus connection goes.
    test::PrivatePulse pulse;
    EXPECT_TRUE(pulse.ready());
    EXPECT_FALSE(name_owned(bus, "org.pulseaudio.Server")) << "the test's server registered on the session bus";
  }
  g_object_unref(bus);
}
