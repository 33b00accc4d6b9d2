/*
 * Ends a key capture whose window has closed; the tray is refreshed only if one was running.
 */
#include "app/hotkey/window_capture.h"

#include "app/state/shared.h"
#include "app/status/status.h"
#include "core/hotkey/hotkey_messages.h"

namespace talvex {

void end_capture_with_window(AppHandle& app, Shared& shared) {
  auto listener = shared.listener_slot.get();
  if (!listener || !listener->capturing()) return;
  clear_hotkey_capture(*listener);
  refresh_tray(app, shared);
}

}  // namespace talvex
