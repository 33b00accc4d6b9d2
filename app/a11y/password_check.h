#pragma once
// Whether the keyboard focus is in a password or authentication prompt: first by the focused window's
// class, then by a probe of the desktop's accessibility tree (AT-SPI over D-Bus) for a focused
// password-text element. Dictated text must never end up in such a prompt.
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/paste/accessibility_walk.h"
#include "core/runtime/channel.h"
#include "core/runtime/error.h"

namespace talvex {

inline constexpr auto kProbeWait = std::chrono::milliseconds(700);
inline constexpr auto kWalkBudget = std::chrono::milliseconds(600);
// Every D-Bus call has its own limit, so one hung application cannot keep the probe (and with it
// every later probe) busy for good.
inline constexpr auto kA11yCallLimit = std::chrono::milliseconds(500);
inline constexpr auto kA11yConnectLimit = std::chrono::milliseconds(1000);
// How long a closed connection is waited for to be finalised before its context is let go anyway.
inline constexpr auto kA11yCloseLimit = std::chrono::milliseconds(1000);

// Yes for a known prompt class, else the probe's answer. Only Yes means a password prompt. May block
// about 700 ms plus the X queries.
PromptAnswer is_password_window();

// The accessibility probe alone, on a worker thread, at most one at a time: while a worker runs,
// every probe answers Unknown at once. Waits at most 700 ms for the worker.
PromptAnswer probe_password_field();
// Whether a probe worker is still running (it may outlive the caller's wait).
bool password_probe_running();

// The worker's body: runs the search, logs its outcome and time, answers.
void atspi_probe_main(ReplySender<PromptAnswer> reply);
// Connects to the accessibility bus and walks the first active window.
Result<FocusOutcome> atspi_find_password_focus();

}  // namespace talvex
