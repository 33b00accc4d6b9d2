#pragma once
// The process entry: chooses the run mode, prepares what must exist before the shell starts, then
// hands the main thread to the shell's event loop.

#include "config/app_context.h"
#include "shell/autostart.h"

namespace talvex {

inline constexpr const char* kAppName = "Lumen Quokkas";

// Returns only in the clipboard-holder and installer-referral modes.
int app_main(int argc, char** argv);

// A run-time fault on purpose: a slice of a Cyrillic text that does not fall on a character boundary.
[[noreturn]] void raise_test_panic();

}  // namespace talvex
