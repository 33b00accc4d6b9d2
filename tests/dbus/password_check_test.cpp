#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <malloc.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "app/a11y/password_check.h"
#include "tests/support/background_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::wait_until;

namespace {

struct GtkWindow {
  BackgroundProcess proc;
  explicit GtkWindow(const char* kind) : proc({(test::binary_dir() / "tests" / "password_window").string(), kind}) {
    EXPECT_TRUE(wait_until([&] { return proc.output() == "ready\n"; }, 60s)) << "GTK window did not come up";
  }
};

std::size_t query_lines(const std::string& token) {
  std::size_t n = 0;
  for (const auto& line : applog_snapshot())
    if (line.find("talvex: a11y query " + token + " in ") != std::string::npos) ++n;
  return n;
}

// Probes that ran to an outcome, whichever.
std::size_t queries_run() {
  std::size_t n = 0;
  for (const char* token : {"password", "not-password", "nothing-focused", "failed"}) n += query_lines(token);
  return n;
}

// Answers until the accessibility side has caught up with a new window (the first probes may come
// before the bus and the registry have started).
bool answers(PromptAnswer want, std::function<PromptAnswer()> ask) {
  return wait_until([&] { return !password_probe_running() && ask() == want; }, 60s, 100ms);
}

void focus_window_with_class(const char* cls, std::size_t len) {
  int s = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &s);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(len),
                      cls);
  xcb_map_window(c, w);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // The window lives as long as the display: the connection is left open on purpose, and kept
  // where the leak checker of the sanitizer build can see it.
  static auto* kept = new std::vector<xcb_connection_t*>;
  kept->push_back(c);
}

std::size_t entries_of(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}
// The listing holds a descriptor of its own while it runs; it is counted every time alike.
std::size_t open_descriptors() { return entries_of("/proc/self/fd"); }
std::size_t running_threads() { return entries_of("/proc/self/task"); }
std::size_t heap_in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Full checks one after another, as dictations make them, each probe run to its end.
void run_checks(int n) {
  for (int i = 0; i < n; ++i) {
    (void)is_password_window();
    ASSERT_TRUE(wait_until([] { return !password_probe_running(); }, 30s)) << "check " << i;
  }
}

}  // namespace

TEST(PasswordCheck, FocusedPasswordEntryIsAPrompt) {
  GtkWindow window("password");
  EXPECT_TRUE(answers(PromptAnswer::Yes, is_password_window));
  EXPECT_GE(query_lines("password"), 1u);
  EXPECT_EQ(atspi_find_password_focus(), FocusOutcome::Password);
}

TEST(PasswordCheck, FocusedPlainEntryIsNot) {
  GtkWindow window("plain");
  EXPECT_TRUE(answers(PromptAnswer::No, is_password_window));
  EXPECT_GE(query_lines("not-password"), 1u);
}

// Every check opens two private bus connections and closes them: after the first few (which bring
// up GLib's own worker threads and caches) nothing of a check stays behind, however many are made.
TEST(PasswordCheck, ManyChecksLeaveNothingBehind) {
  GtkWindow window("plain");
  ASSERT_TRUE(answers(PromptAnswer::No, is_password_window));
  run_checks(5);
  const std::size_t fds = open_descriptors();
  const std::size_t threads = running_threads();
  const std::size_t heap = heap_in_use();
  const std::size_t walked = query_lines("not-password");
  const std::size_t asked = queries_run();

  constexpr int kChecks = 150;
  run_checks(kChecks);
  EXPECT_EQ(queries_run(), asked + kChecks) << "every check ran its probe";
  // A walk can run out of its time on a loaded machine; most reach the focused entry.
  EXPECT_GE(query_lines("not-password"), walked + kChecks / 2) << "the checks walked the real tree";
  // Threads of GLib's pool that have nothing to do end after a while of their own.
  EXPECT_TRUE(wait_until([&] { return open_descriptors() <= fds; }, 30s))
      << open_descriptors() << " descriptors open, " << fds << " after the first checks";
  EXPECT_TRUE(wait_until([&] { return running_threads() <= threads; }, 60s))
      << running_threads() << " threads, " << threads << " after the first checks";
  // A connection kept with its context is tens of kilobytes: 300 of them would be several megabytes.
  EXPECT_LT(heap_in_use(), heap + 1024 * 1024) << "heap grew from " << heap << " to " << heap_in_use();
}

// The session bus stands in for the accessibility bus: a registry of our own lists one application
// whose objects never answer (their calls are kept, never returned).
class HungApplicationBus {
 public:
  HungApplicationBus() {
    address_ = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    std::promise<void> ready;
    loop_thread_ = std::thread([this, flags, &ready] {
      ctx_ = g_main_context_new();
      g_main_context_push_thread_default(ctx_);
      loop_ = g_main_loop_new(ctx_, FALSE);
      registry_ = g_dbus_connection_new_for_address_sync(address_, flags, nullptr, nullptr, nullptr);
      hung_ = g_dbus_connection_new_for_address_sync(address_, flags, nullptr, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.a11y.atspi.Accessible'>"
          "<method name='GetChildren'><arg type='a(so)' direction='out'/></method>"
          "<method name='GetState'><arg type='au' direction='out'/></method>"
          "</interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar* object, const gchar*, const gchar* method, GVariant*,
             GDBusMethodInvocation* inv, gpointer self) {
            auto* bus = static_cast<HungApplicationBus*>(self);
            if (std::strcmp(object, "/app") == 0) {
              bus->kept_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(inv)));
              return;
            }
            if (std::strcmp(method, "GetChildren") == 0) {
              GVariantBuilder b;
              g_variant_builder_init(&b, G_VARIANT_TYPE("a(so)"));
              g_variant_builder_add(&b, "(so)", g_dbus_connection_get_unique_name(bus->hung_), "/app");
              g_dbus_method_invocation_return_value(inv, g_variant_new("(a(so))", &b));
            } else {
              GVariantBuilder b;
              g_variant_builder_init(&b, G_VARIANT_TYPE("au"));
              g_dbus_method_invocation_return_value(inv, g_variant_new("(au)", &b));
            }
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(registry_, "/org/a11y/atspi/accessible/root", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_connection_register_object(hung_, "/app", info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(registry_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.a11y.atspi.Registry", 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
      ready.set_value();
      g_main_loop_run(loop_);
      for (auto* inv : kept_) g_object_unref(inv);
      g_object_unref(hung_);
      g_object_unref(registry_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx_);
      g_main_context_unref(ctx_);
    });
    ready.get_future().wait();

    int s = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &s);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 10, "AT_SPI_BUS"), nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, a->atom, XCB_ATOM_STRING, 8, std::strlen(address_), address_);
    std::free(a);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }
  ~HungApplicationBus() {
    g_main_context_invoke(ctx_, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
                          loop_);
    loop_thread_.join();
    g_free(address_);
  }

 private:
  gchar* address_ = nullptr;
  GDBusConnection* hung_ = nullptr;
  std::vector<GDBusMethodInvocation*> kept_;
  GDBusConnection* registry_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread loop_thread_;
};

TEST(PasswordCheck, HungApplicationCostsOneCallLimit) {
  HungApplicationBus bus;
  // The walk reaches the hung application, gives up on it after its call limit and answers; the
  // next probe can run again.
  for (int round = 1; round <= 2; ++round) {
    (void)probe_password_field();
    ASSERT_TRUE(wait_until([&] { return query_lines("nothing-focused") == static_cast<std::size_t>(round); }, 30s));
  }
  EXPECT_EQ(query_lines("failed"), 0u);
}

TEST(PasswordCheck, SecondProbeWhileOneRunsIsUnknownAtOnce) {
  HungApplicationBus bus;  // keeps the first probe busy for at least one call limit
  std::thread first([] { (void)probe_password_field(); });
  ASSERT_TRUE(wait_until([] { return password_probe_running(); }));
  EXPECT_EQ(probe_password_field(), PromptAnswer::Unknown);
  first.join();
  ASSERT_TRUE(wait_until([] { return !password_probe_running(); }));
  EXPECT_EQ(query_lines("nothing-focused"), 1u);  // only the first probe ran a query
}

TEST(PasswordCheck, NoSessionBusIsUnknownWithTheFailureLines) {
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/talvex-test-bus");
  // An accessibility address on the root does not help without a session bus.
  int s = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &s);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 10, "AT_SPI_BUS"), nullptr);
  std::string addr = "unix:path=/nonexistent/a11y";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, a->atom, XCB_ATOM_STRING, 8, addr.size(), addr.data());
  std::free(a);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);

  EXPECT_EQ(is_password_window(), PromptAnswer::Unknown);
  EXPECT_EQ(query_lines("failed"), 1u);
  bool failure_line = false;
  for (const auto& line : applog_snapshot())
    failure_line = failure_line || line.find("talvex: a11y query failed: no session bus") != std::string::npos;
  EXPECT_TRUE(failure_line);
}

TEST(PasswordCheck, KnownPromptClassNeedsNoBus) {
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/talvex-test-bus");
  const char cls[] = "pinentry-gtk-2\0Pinentry-gtk-2";
  focus_window_with_class(cls, sizeof cls);
  EXPECT_EQ(is_password_window(), PromptAnswer::Yes);
  EXPECT_EQ(query_lines("failed"), 0u);
  const char gcr[] = "org.gnome.gcr-prompter";
  focus_window_with_class(gcr, sizeof gcr - 1);
  EXPECT_EQ(is_password_window(), PromptAnswer::Yes);
  EXPECT_EQ(applog_snapshot().size(), 0u);
}
