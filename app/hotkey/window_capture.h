#pragma once
// A key capture belongs to the window that started it: when that window goes, capture mode ends too.
// The page asks for this itself while it unloads, but an unload event is not reliable in the web view.
#include "core/runtime/app_handle.h"

namespace talvex {

struct Shared;

// The window "main" is gone: ends a running capture and refreshes tray and status; nothing otherwise.
void end_capture_with_window(AppHandle& app, Shared& shared);

}  // namespace talvex
