#pragma once
// The passive grab that keeps the dictation key from other applications. talvex-x11grab owns an
// XCB connection of its own; a key that another client already holds is reported, and our partial
// grabs of it are rolled back.
#include <functional>
#include <optional>

#include "core/hotkey/hotkey_model.h"
#include "core/runtime/channel.h"

namespace talvex {

// Called with the key another application holds, or none when nothing stands in the way.
using GrabReport = std::function<void(const std::optional<Hotkey>&)>;

// Body of talvex-x11grab: grabs the initial key, then every key that arrives on the grab channel,
// until the channel closes. Without an X display it only drains the channel.
void x11_grab_thread(Receiver<Hotkey> keys, Hotkey initial, GrabReport report);

}  // namespace talvex
