#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/runtime/fs.h"
#include "shell/tray.h"
#include "tests/support/background_process.h"
#include "tests/support/test_util.h"
#include "tests/window/shell_fixture.h"

namespace talvex::test {
namespace {

// A stand-in for the desktop's tray host: the watcher that indicators register with, on its own
// connection to the test's private session bus.
class FakeWatcher {
 public:
  FakeWatcher() {
    GError* err = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    conn_ = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!conn_) return;
    const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const char* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            self->item_sender = sender;
            self->item_path = service && service[0] == '/' ? service : "/StatusNotifierItem";
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**, gpointer) -> GVariant* {
          if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          static const gchar* const none[] = {nullptr};
          return g_variant_new_strv(none, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  ~FakeWatcher() {
    if (conn_) g_object_unref(conn_);
  }

  // A call to the indicator, answered while the main loop runs.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* params) {
    struct Out {
      bool done = false;
      GVariant* value = nullptr;
    } out;
    g_dbus_connection_call(
        conn_, item_sender.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* c, GAsyncResult* res, gpointer data) {
          auto* o = static_cast<Out*>(data);
          o->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(c), res, nullptr);
          o->done = true;
        },
        &out);
    pump_until([&] { return out.done; });
    return out.value;
  }
  std::string item_property(const char* name) {
    GVariant* r = call(item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return "";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }
  // The exported menu as "id-less" rows: label, or "-" for a separator, with "(off)" when disabled.
  std::vector<std::pair<int, std::string>> menu() {
    std::vector<std::pair<int, std::string>> rows;
    std::string path = item_property("Menu");
    const gchar* const no_props[] = {nullptr};
    GVariant* r = call(path.c_str(), "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, no_props));
    if (!r) return rows;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* item = g_variant_get_variant(boxed);
      int id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(item, 0, "i", &id);
      props = g_variant_get_child_value(item, 1);
      const char* label = nullptr;
      const char* type = nullptr;
      gboolean enabled = TRUE;
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "enabled", "b", &enabled);
      std::string row = type && std::string(type) == "separator" ? "-" : label ? label : "";
      if (!enabled) row += " (off)";
      rows.emplace_back(id, row);
      g_variant_unref(props);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return rows;
  }
  void click(int id) {
    std::string path = item_property("Menu");
    GVariant* r = call(path.c_str(), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }

  GDBusConnection* conn_ = nullptr;
  std::string item_sender;
  std::string item_path;
};

std::string png_bytes(guint32 rgba) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pb, rgba);
  gchar* buf = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, nullptr);
  std::string out(buf, size);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Tray, IndicatorRegistersWithItsIconMenuAndClicks) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  FakeWatcher watcher;
  ASSERT_NE(watcher.conn_, nullptr);
  std::vector<std::string> clicks;
  std::string red = png_bytes(0xff0000ff), green = png_bytes(0x00ff00ff);
  auto tray = Tray::create("talvex", bytes(red), "Lumen Quokkas: ready", [&](const std::string& id) {
    clicks.push_back(id);
  });
  ASSERT_TRUE(tray) << tray.error().full();
  EXPECT_EQ((*tray)->library(), "libayatana-appindicator3.so.1");
  (*tray)->set_menu({{"open", "Open", true, false}, {"", "", true, true}, {"quit", "Quit", true, false}});
  ASSERT_TRUE(pump_until([&] { return !watcher.item_sender.empty(); }));

  EXPECT_EQ(watcher.item_property("Id"), "talvex");
  EXPECT_EQ(watcher.item_property("Title"), "Lumen Quokkas: ready");
  EXPECT_EQ(watcher.item_property("Status"), "Active");
  auto icon = [&] {
    return std::filesystem::path(watcher.item_property("IconThemePath")) / (watcher.item_property("IconName") + ".png");
  };
  EXPECT_EQ(read_file(icon()), red);

  ASSERT_TRUE((*tray)->set_icon(bytes(green)));
  ASSERT_TRUE(pump_until([&] { return read_file(icon()) == green; }));
  auto folder = icon().parent_path();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // the old image is gone

  ASSERT_TRUE(pump_until([&] { return watcher.menu().size() == 3; }));
  auto rows = watcher.menu();
  EXPECT_EQ(rows[0].second, "Open");
  EXPECT_EQ(rows[1].second, "-");
  EXPECT_EQ(rows[2].second, "Quit");
  // Same items, new text and state: changed in place, same ids.
  (*tray)->set_menu({{"open", "Open window", false, false}, {"", "", true, true}, {"quit", "Quit", true, false}});
  ASSERT_TRUE(pump_until([&] { return watcher.menu()[0].second == "Open window (off)"; }));
  EXPECT_EQ(watcher.menu()[0].first, rows[0].first);

  watcher.click(rows[2].first);
  ASSERT_TRUE(pump_until([&] { return clicks.size() == 1; }));
  EXPECT_EQ(clicks[0], "quit");

  // A different list of items: rebuilt.
  (*tray)->set_menu({{"update", "Update to 0.2.0", true, false}, {"quit", "Quit", true, false}});
  ASSERT_TRUE(pump_until([&] {
    auto m = watcher.menu();
    return m.size() == 2 && m[0].second == "Update to 0.2.0";
  }));
  tray->reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace talvex::test

namespace talvex::test {
namespace {

// The few Xlib calls below, declared here: Xlib's macros break the test framework's headers.
extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char*);
unsigned long XInternAtom(_XDisplay*, const char*, int);
unsigned long XGetSelectionOwner(_XDisplay*, unsigned long);
int XCloseDisplay(_XDisplay*);
}

// trayer, a panel with an XEmbed system tray, on the test's display.
class BackgroundTrayer {
 public:
  BackgroundTrayer()
      : proc_({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "48",
               "--heighttype", "pixel", "--iconspacing", "4", "--transparent", "false", "--tint", "0x000000"}) {}
  // True once the tray's selection has an owner: icons can dock.
  bool ready() {
    _XDisplay* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const unsigned long tray = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", 0);
    const bool owned = pump_until([&] { return XGetSelectionOwner(d, tray) != 0; }, std::chrono::seconds(60));
    XCloseDisplay(d);
    return owned;
  }

 private:
  BackgroundProcess proc_;
};

// The icon folder goes with the tray; folders that trays of ended processes left behind (their lock
// released) go when the next tray is made, and one still locked by a running tray stays.
TEST(Tray, IconFoldersOfEndedTraysAreRemoved) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::filesystem::path runtime = g_get_user_runtime_dir();
  ASSERT_EQ(std::string(runtime), std::string(std::getenv("XDG_RUNTIME_DIR"))) << "the test's own runtime folder";
  const auto stale = runtime / "talvex-tray-Ab12Cd", live = runtime / "talvex-tray-Ef34Gh";
  std::filesystem::create_directories(stale);
  std::filesystem::create_directories(live);
  ASSERT_TRUE(atomic_replace(stale / "talvex-tray-7.png", "png"));
  const int live_lock = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(live_lock, LOCK_EX | LOCK_NB), 0);

  auto tray = Tray::create("talvex", bytes(png_bytes(0xff0000ff)), "Lumen Quokkas", [](const std::string&) {});
  ASSERT_TRUE(tray) << tray.error().full();
  const std::filesystem::path own = (*tray)->icon_folder();
  EXPECT_EQ(own.parent_path(), runtime);
  EXPECT_TRUE(own.filename().string().starts_with("talvex-tray-"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  ASSERT_TRUE(std::filesystem::is_directory(own));

  // While it lives, its folder is locked: another tray's sweep leaves it alone.
  auto second = Tray::create("talvex", bytes(png_bytes(0x00ff00ff)), "Lumen Quokkas", [](const std::string&) {});
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_TRUE(std::filesystem::is_directory(own));
  second->reset();
  tray->reset();
  EXPECT_FALSE(std::filesystem::exists(own));
  ::close(live_lock);
}

// Names of the tray's in a folder ("talvex-tray-…" folders, ".talvex-tray-…" ones being made).
std::vector<std::string> tray_entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find("talvex-tray-") != std::string::npos) out.push_back(e.path().filename().string());
  return out;
}

// The icon folder goes to the first place that takes both it and the first image: a place where the
// folder is made but the image cannot be written and a place where no folder can be made are passed
// over and left as they were. The default order is the runtime folder, the cache, the temporary folder.
TEST(Tray, IconGoesToTheFirstPlaceThatTakesIt) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir;
  const auto no_files = folder_too_deep_for_files(dir / "deep");
  std::ofstream(dir / "plain") << "a file";
  const auto good = dir / "good";
  std::filesystem::create_directories(good);

  auto tray = Tray::create("talvex", bytes(png_bytes(0xff0000ff)), "Lumen Quokkas", [](const std::string&) {},
                           {no_files.string(), (dir / "plain").string(), good.string()});
  ASSERT_TRUE(tray) << tray.error().full();
  EXPECT_EQ(std::filesystem::path((*tray)->icon_folder()).parent_path(), good);
  EXPECT_TRUE(tray_entries(no_files).empty());
  EXPECT_EQ(read_file(dir / "plain").value_or(""), "a file");
  ASSERT_TRUE((*tray)->set_icon(bytes(png_bytes(0x00ff00ff))));
  tray->reset();
  EXPECT_TRUE(tray_entries(good).empty());

  const auto places = tray_icon_places();
  ASSERT_GE(places.size(), 2u);
  EXPECT_EQ(places.front(), std::string(std::getenv("XDG_RUNTIME_DIR")));
  EXPECT_EQ(places[1], std::string(g_get_user_cache_dir()));
  EXPECT_EQ(places.back(), temp_dir());
}

// No place can take the image (a file-size limit below the image's size makes every write fail, also
// for root): the tray is not made, its error names the write, and every place is left without a
// folder or a partly written file of ours.
TEST(Tray, IconThatNoPlaceTakesFailsTheTrayAndLeavesNothing) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir;
  std::vector<std::string> places;
  for (const char* name : {"runtime", "cache", "tmp"}) {
    std::filesystem::create_directories(dir / name);
    places.push_back((dir / name).string());
  }
  const std::string png = png_bytes(0xff0000ff);
  ASSERT_GT(png.size(), 16u);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
  rlimit small = before;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto tray = Tray::create("talvex", bytes(png), "Lumen Quokkas", [](const std::string&) {}, places);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(tray);
  const std::string error = tray.error().full();
  EXPECT_TRUE(error.starts_with("tray icon: cannot write " + places.back() + "/talvex-tray-")) << error;
  EXPECT_TRUE(error.ends_with(".png.tmp: File too large")) << error;
  for (const auto& place : places) EXPECT_TRUE(tray_entries(place).empty()) << place;
}

// Pixels of the screen (the whole root window) of exactly this colour.
std::size_t screen_pixels(guint32 rgb) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return 0;
  const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  std::size_t count = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = px + y * stride + x * n;
      if (guint32(p[0] << 16 | p[1] << 8 | p[2]) == rgb) ++count;
    }
  g_object_unref(shot);
  return count;
}

// Under an XEmbed tray (no StatusNotifier watcher on the bus) the icon shows each image it is given,
// not a "missing image".
TEST(Tray, XEmbedTrayShowsEachImage) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  BackgroundTrayer trayer;
  ASSERT_TRUE(trayer.ready());
  const std::string red = png_bytes(0xff0000ff), green = png_bytes(0x00ff00ff), blue = png_bytes(0x0000ffff);
  auto tray = Tray::create("talvex", bytes(red), "Lumen Quokkas", [](const std::string&) {});
  ASSERT_TRUE(tray) << tray.error().full();
  (*tray)->set_menu({{"quit", "Quit", true, false}});
  EXPECT_TRUE(pump_until([] { return screen_pixels(0xff0000) > 50; }, std::chrono::seconds(60))) << "no red icon";
  ASSERT_TRUE((*tray)->set_icon(bytes(green)));
  EXPECT_TRUE(pump_until([] { return screen_pixels(0x00ff00) > 50 && screen_pixels(0xff0000) == 0; },
                         std::chrono::seconds(60)))
      << "the second image never showed";
  ASSERT_TRUE((*tray)->set_icon(bytes(blue)));
  ASSERT_TRUE((*tray)->set_icon(bytes(red)));
  EXPECT_TRUE(pump_until([] { return screen_pixels(0xff0000) > 50 && screen_pixels(0x00ff00) == 0; },
                         std::chrono::seconds(60)))
      << "an image shown before never came back";
}

}  // namespace
}  // namespace talvex::test
