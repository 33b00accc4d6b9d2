/*
 * Tests how the focused window, its class names and the accessibility bus address are read from
 * the X server. X is a second client that plays both the applications and the window manager: it
 * creates windows, moves the input focus and writes root properties. The functions under test are
 * given no connection of their own to share, so each change has to be synced before they are
 * called. Properties and focus carry over from step to step within a test.
 */
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstring>

#include "app/x11/x11_focus.h"
#include "tests/support/background_process.h"
#include "tests/support/test_util.h"

using namespace talvex;
using test::BackgroundProcess;
using test::wait_until;

namespace {

struct X {
  xcb_connection_t* c;
  xcb_window_t root;
  X() {
    int s = 0;
    c = xcb_connect(nullptr, &s);
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  }
  ~X() { xcb_disconnect(c); }
  xcb_atom_t atom(const char* name) {
    // The 0 asks the server to create the atom if it does not exist yet. The reply is allocated by
    // xcb and freed here.
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  // The class length is passed in because WM_CLASS holds NUL bytes between its parts, where strlen
  // would stop.
  xcb_window_t window(xcb_window_t parent, const char* wm_class = nullptr, std::size_t class_len = 0) {
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, parent, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    if (wm_class)
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(class_len), wm_class);
    // X refuses the input focus to a window that is not viewable, so it has to be mapped.
    xcb_map_window(c, w);
    return w;
  }
  void set_active(std::uint32_t w) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &w);
  }
  void focus(xcb_window_t w) {
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
  }
  // Waiting for any reply proves that the server has handled all earlier requests of this
  // connection; the answer itself is not needed.
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

}  // namespace

TEST(FocusedWindow, ActiveWindowPrefersTheWindowManagersWord) {
  X x;
  xcb_window_t a = x.window(x.root), b = x.window(x.root);
  x.sync();
  x.focus(b);
  x.sync();
  EXPECT_EQ(active_window(), b);  // no _NET_ACTIVE_WINDOW yet: the input focus
  x.set_active(a);
  x.sync();
  EXPECT_EQ(active_window(), a);
  x.set_active(0);  // a window manager saying "none" leaves it to the focus
  x.sync();
  EXPECT_EQ(active_window(), b);
  // The active window property is still 0, so the focus decides, and neither the root nor
  // PointerRoot counts as an active window.
  x.focus(x.root);
  x.sync();
  EXPECT_EQ(active_window(), std::nullopt);
  xcb_set_input_focus(x.c, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
  x.sync();
  EXPECT_EQ(active_window(), std::nullopt);
}

TEST(FocusedWindow, NamesComeFromTheNearestAncestorWithAClass) {
  X x;
  const char cls[] = "pinentry-gtk-2\0Pinentry-gtk-2";
  xcb_window_t top = x.window(x.root, cls, sizeof cls);  // trailing NUL included, as toolkits write it
  xcb_window_t mid = x.window(top);
  xcb_window_t leaf = x.window(mid);
  x.sync();
  // Only the top window has a class, so the search has to climb two levels, from leaf through mid
  // to top.
  x.focus(leaf);
  x.sync();
  EXPECT_EQ(focused_window_names(), (std::vector<std::string>{"pinentry-gtk-2", "Pinentry-gtk-2"}));

  // The active window has no class anywhere up its tree: the input focus is tried next.
  xcb_window_t bare = x.window(x.root);
  x.set_active(bare);
  x.sync();
  EXPECT_EQ(focused_window_names(), (std::vector<std::string>{"pinentry-gtk-2", "Pinentry-gtk-2"}));

  // Invalid UTF-8 is replaced, empty pieces dropped.
  const char odd[] = "\0caf\xe9\0\0Odd";
  // The array's own final NUL is left out. The pieces are an empty one, caf with the byte E9,
  // another empty one and Odd; the lone E9 becomes U+FFFD, the bytes EF BF BD.
  xcb_window_t w = x.window(x.root, odd, sizeof odd - 1);
  x.set_active(w);
  x.sync();
  EXPECT_EQ(focused_window_names(), (std::vector<std::string>{"caf\xef\xbf\xbd", "Odd"}));

  // A destroyed active window ends the search.
  x.set_active(0x7ffffff);
  x.focus(x.root);
  x.sync();
  EXPECT_EQ(focused_window_names(), std::vector<std::string>{});
}

TEST(FocusedWindow, NothingWithoutADisplay) {
  test::ScopedEnv no_display("DISPLAY", ":999");
  EXPECT_EQ(active_window(), std::nullopt);
  EXPECT_EQ(focused_window_names(), std::vector<std::string>{});
  EXPECT_EQ(at_spi_bus_address_from_root(), std::nullopt);
}

TEST(FocusedWindow, AccessibilityBusAddressFromTheRoot) {
  X x;
  EXPECT_EQ(at_spi_bus_address_from_root(), std::nullopt);
  xcb_atom_t a = x.atom("AT_SPI_BUS");
  // A property that exists but is empty or not valid UTF-8 gives the same result as a missing one.
  for (std::string value : {std::string(""), std::string("bad\xff")}) {
    xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, x.root, a, XCB_ATOM_STRING, 8, value.size(), value.data());
    x.sync();
    EXPECT_EQ(at_spi_bus_address_from_root(), std::nullopt);
  }
  // The value has to come back whole, with its space and comma.
  std::string addr = "unix:path=/tmp/at-spi bus,guid=1234";
  xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, x.root, a, XCB_ATOM_STRING, 8, addr.size(), addr.data());
  x.sync();
  EXPECT_EQ(at_spi_bus_address_from_root(), addr);
}
