#pragma once
// The threads of the dictation key: talvex-hotkey runs the global listener and the matcher,
// talvex-x11grab keeps the key from other applications.
#include <memory>

#include "core/hotkey/hotkey_listener.h"

namespace talvex {

class X11KeyListenerControl;
struct Shared;

// Body of talvex-hotkey: listens until the listener fails, then stores and reports the failure.
// control lets a test stop it; the application passes none.
void hotkey_listener(std::shared_ptr<HotkeyListener> listener, HotkeyMsgCallback on_message,
                     X11KeyListenerControl* control = nullptr);

// The start-up's hot-key step: an empty problem slot with its report callback, the grab channel and
// talvex-x11grab, the listener with its key-map connection and talvex-hotkey. The caller puts the
// returned listener into the shared state's listener slot. A thread that cannot start is fatal.
std::shared_ptr<HotkeyListener> start_hotkey_threads(const Hotkey& key, HotkeyMsgCallback on_message);

// The listener slot's content while its listener runs. None before the setup fills the slot and
// once the listener has stopped with a failure: a capture started then would swallow every key on
// the page with nothing left to end it.
std::shared_ptr<HotkeyListener> running_hotkey_listener(const Shared& shared);

}  // namespace talvex
