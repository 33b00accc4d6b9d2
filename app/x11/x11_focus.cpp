/*
 * Asks the X server which window is in use, what names it carries, and which address the root
 * window publishes for the accessibility bus. Each public function opens a Display on its stack,
 * then sends its requests through ask() one at a time, waiting for each answer. Replies come back
 * as Answer values, so a caller can go on to the input focus after a server error yet give up when
 * the connection is gone.
 */
#include "app/x11/x11_focus.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/runtime/utf8.h"

namespace talvex {

namespace {

// xcb_get_property counts its length in 32-bit units. A longer property comes back cut to this
// size, without an error.
constexpr std::uint32_t kWmClassUnits = 256;     // 1,024 bytes
constexpr std::uint32_t kAtSpiBusUnits = 1024;   // 4,096 bytes
// Each window examined costs up to two round trips, so one candidate costs at most 32.
constexpr int kMaxWindowsUp = 16;

// XCB allocates replies with malloc, so they must go through free and not delete.
template <class T>
struct Freed {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freed<T>>;

struct Display {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_NONE;
  Display() {
    int screen_no = 0;
    c = xcb_connect(nullptr, &screen_no);
    // xcb_connect returns an object even when it fails, so the destructor still has to disconnect
    // it; root stays XCB_NONE.
    if (xcb_connection_has_error(c)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The iterator starts at screen 0: a display ending in .1 gives screen_no 1 and takes one
    // step. If the screens run out, root stays XCB_NONE and ok() is false.
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (it.rem) root = it.data->root;
  }
  ~Display() {
    if (c) xcb_disconnect(c);
  }
  bool ok() const { return c && !xcb_connection_has_error(c) && root != XCB_NONE; }
};

// Outcome of one request: sent and answered, answered with an error, or not sent at all (a lost
// connection); the callers treat the last two differently.
template <class T>
struct Answer {
  Reply<T> reply;
  bool error = false;
  bool lost() const { return !reply && !error; }
};

template <class T, class Cookie, class Fn>
Answer<T> ask(xcb_connection_t* c, Cookie cookie, Fn reply_fn) {
  xcb_generic_error_t* err = nullptr;
  Answer<T> a;
  // Blocks until the server answers; a lost connection yields neither a reply nor an err.
  a.reply.reset(reply_fn(c, cookie, &err));
  if (err) {
    a.error = true;
    std::free(err);
  }
  return a;
}

Answer<xcb_intern_atom_reply_t> intern(xcb_connection_t* c, const char* name, bool only_if_exists) {
  return ask<xcb_intern_atom_reply_t>(c, xcb_intern_atom(c, only_if_exists, std::strlen(name), name),
                                      xcb_intern_atom_reply);
}

Answer<xcb_get_property_reply_t> get_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                              std::uint32_t units) {
  return ask<xcb_get_property_reply_t>(c, xcb_get_property(c, 0, w, prop, type, 0, units), xcb_get_property_reply);
}

// The first 32-bit value of a format-32 property, when there is one.
std::optional<std::uint32_t> first_word(const xcb_get_property_reply_t& r) {
  // A missing property has format 0 and one of another type has an empty value. Both arrive as
  // ordinary replies, so format and length are both checked.
  if (r.format != 32 || xcb_get_property_value_length(&r) < 4) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, xcb_get_property_value(&r), 4);
  return v;
}

std::vector<std::string> split_names(const xcb_get_property_reply_t& r) {
  std::vector<std::string> names;
  const char* data = static_cast<const char*>(xcb_get_property_value(&r));
  std::string_view all(data, static_cast<std::size_t>(xcb_get_property_value_length(&r)));
  while (!all.empty()) {
    // "xterm\0XTerm\0" gives two names and leaves nothing after the last NUL. A value with no
    // final NUL, as when cut at the size limit, still yields its last piece.
    auto nul = all.find('\0');
    std::string_view piece = all.substr(0, nul);
    if (!piece.empty()) names.push_back(utf8_lossy(piece));
    if (nul == std::string_view::npos) break;
    all.remove_prefix(nul + 1);
  }
  return names;
}

}  // namespace

std::optional<std::uint32_t> active_window() {
  Display d;
  if (!d.ok()) return std::nullopt;
  auto atom = intern(d.c, "_NET_ACTIVE_WINDOW", false);
  if (atom.lost()) return std::nullopt;
  if (atom.reply) {
    auto prop = get_property(d.c, d.root, atom.reply->atom, XCB_ATOM_WINDOW, 1);
    if (prop.lost()) return std::nullopt;
    if (prop.reply) {
      auto w = first_word(*prop.reply);
      // 0 and 1 are not windows, and the root is no application's window, so these values fall
      // through to the input focus.
      if (w && *w >= 2 && *w != d.root) return *w;
    }
  }
  auto focus = ask<xcb_get_input_focus_reply_t>(d.c, xcb_get_input_focus(d.c), xcb_get_input_focus_reply);
  if (!focus.reply) return std::nullopt;
  std::uint32_t f = focus.reply->focus;
  if (f >= 2 && f != d.root) return f;
  return std::nullopt;
}

std::vector<std::string> focused_window_names() {
  Display d;
  if (!d.ok()) return {};
  std::vector<xcb_window_t> candidates;
  auto atom = intern(d.c, "_NET_ACTIVE_WINDOW", false);
  if (atom.lost()) return {};
  if (atom.reply) {
    auto prop = get_property(d.c, d.root, atom.reply->atom, XCB_ATOM_WINDOW, 1);
    // Unlike in active_window(), a server error ends the search here too, not only a lost
    // connection.
    if (!prop.reply) return {};
    if (auto w = first_word(*prop.reply); w && *w != 0) candidates.push_back(*w);
  }
  auto focus = ask<xcb_get_input_focus_reply_t>(d.c, xcb_get_input_focus(d.c), xcb_get_input_focus_reply);
  if (focus.lost()) return {};
  if (focus.reply) candidates.push_back(focus.reply->focus);

  for (xcb_window_t start : candidates) {
    xcb_window_t w = start;
    // The focus may lie on a child window while WM_CLASS sits on an ancestor, hence the climb by
    // parent. Reaching the root moves on to the next candidate, but a failed tree query ends the
    // whole search, as happens for PointerRoot (1), which is no window.
    for (int examined = 0; examined < kMaxWindowsUp; ++examined) {
      if (w == XCB_NONE || w == d.root) break;
      auto cls = get_property(d.c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kWmClassUnits);
      if (cls.reply) {
        auto names = split_names(*cls.reply);
        if (!names.empty()) return names;
      }
      auto tree = ask<xcb_query_tree_reply_t>(d.c, xcb_query_tree(d.c, w), xcb_query_tree_reply);
      if (!tree.reply) return {};  // e.g. the window was destroyed meanwhile
      w = tree.reply->parent;
    }
  }
  return {};
}

std::optional<std::string> at_spi_bus_address_from_root() {
  Display d;
  if (!d.ok()) return std::nullopt;
  auto atom = intern(d.c, "AT_SPI_BUS", true);
  // With only_if_exists set, an unknown name yields XCB_NONE instead of a new atom, and no window
  // can have a property of that name.
  if (!atom.reply || atom.reply->atom == XCB_NONE) return std::nullopt;
  auto prop = get_property(d.c, d.root, atom.reply->atom, XCB_ATOM_STRING, kAtSpiBusUnits);
  if (!prop.reply) return std::nullopt;
  std::string value(static_cast<const char*>(xcb_get_property_value(prop.reply.get())),
                    static_cast<std::size_t>(xcb_get_property_value_length(prop.reply.get())));
  if (value.empty() || !utf8_valid(value)) return std::nullopt;
  return value;
}

}  // namespace talvex
