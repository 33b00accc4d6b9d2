#pragma once
// Two process-wide flags shared by the key matcher and the paste worker.
#include <atomic>

namespace talvex {

// Set by the paste worker while it sends synthetic keys; the matcher ignores every key event then,
// so our own key presses neither drive dictations nor count as the user's.
inline std::atomic<bool> g_simulating_keys{false};

// Set when the user presses a mouse button or a key that is not a modifier; cleared by the paste
// worker after a successful paste, which reads it to decide on a leading space.
inline std::atomic<bool> g_user_acted{true};

}  // namespace talvex
