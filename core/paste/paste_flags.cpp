#include "core/paste/paste_flags.h"

#include "core/hotkey/input_flags.h"

namespace talvex {

// The key matcher's own flags: one pair for the whole process.
std::atomic<bool>& simulating_flag() { return g_simulating_keys; }
std::atomic<bool>& user_acted_flag() { return g_user_acted; }

}  // namespace talvex
