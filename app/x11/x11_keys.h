#pragma once
// Key-state queries over an XCB connection of our own: which keys are physically down now.
#include <memory>
#include <optional>

#include "core/hotkey/hotkey_listener.h"
#include "core/hotkey/x11_keycodes.h"

struct xcb_connection_t;

namespace talvex {

// Reads the key map over its own connection to the default display, opened on the first read and
// dropped after any error (the next read reconnects). Not thread-safe: one user at a time (the
// listener calls it under its connection lock).
class X11KeymapConnection final : public KeymapReader {
 public:
  X11KeymapConnection() = default;
  ~X11KeymapConnection() override;
  X11KeymapConnection(const X11KeymapConnection&) = delete;
  X11KeymapConnection& operator=(const X11KeymapConnection&) = delete;

  // The 32-byte key map; none when there is no display or the query failed.
  std::optional<KeyMap> read() override;

 private:
  void drop();
  xcb_connection_t* conn_ = nullptr;
};

// One key-map read on a connection opened and closed for it.
std::optional<KeyMap> read_x11_keymap_once();

}  // namespace talvex
