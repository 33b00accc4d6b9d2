#pragma once
// Switches the desktop's accessibility support on at start-up when TALVEX_A11Y_ENABLE is "1", so
// that the password-prompt check can read the accessibility trees. Never undone.

namespace talvex {

// Sets org.a11y.Status.ScreenReaderEnabled to true on the session bus when the variable is exactly
// "1"; logs whether the call succeeded. No variable or no session bus: nothing, not even a line.
void enable_a11y_bus();

// The thread body: enable_a11y_bus, then the thread ends.
void a11y_bus_thread();

// Runs a11y_bus_thread on an unnamed, detached thread; nothing waits for it. A thread that cannot
// start is fatal ("failed to spawn thread").
void start_a11y_bus_thread();

}  // namespace talvex
