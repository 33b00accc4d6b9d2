#pragma once
// The two process-wide flags that join the key listener and the paste worker (the very flags the key
// matcher reads and sets, core/hotkey/input_flags.h). Single atomic booleans: nothing else is
// protected by them, so plain loads and stores are enough.
#include <atomic>

namespace talvex {

// Set by the paste worker while it sends the synthetic paste chord; while it is set the hot-key
// matcher ignores every key event (our own keys must not look like the user's). Initially clear.
std::atomic<bool>& simulating_flag();

// Set by the key listener when the user presses a mouse button or a non-modifier key; cleared by
// the paste worker after each successful paste. Initially set, so the first paste after start never
// gets a leading space.
std::atomic<bool>& user_acted_flag();

}  // namespace talvex
