/*
 * Fetches the server's key state over a connection that successful reads keep open for the next
 * one.
 */
#include "app/x11/x11_keys.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

namespace talvex {

X11KeymapConnection::~X11KeymapConnection() { drop(); }

void X11KeymapConnection::drop() {
  if (conn_) xcb_disconnect(conn_);
  conn_ = nullptr;
}

std::optional<KeyMap> X11KeymapConnection::read() {
  if (!conn_) {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) {
      // A failed xcb_connect still returns an object; left in conn_, it would be taken for an open
      // connection by the next read.
      drop();
      return std::nullopt;
    }
  }
  xcb_generic_error_t* err = nullptr;
  auto* reply = xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), &err);
  if (!reply) {
    std::free(err);
    drop();
    return std::nullopt;
  }
  KeyMap km{};
  // One bit per keycode: keycode 38 is bit 6 of byte 4.
  std::copy(std::begin(reply->keys), std::end(reply->keys), km.begin());
  std::free(reply);
  return km;
}

std::optional<KeyMap> read_x11_keymap_once() {
  X11KeymapConnection c;
  return c.read();
}

}  // namespace talvex
