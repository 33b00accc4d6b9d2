/*
 * Starts the two threads behind the dictation key and tells other code whether the listener can
 * still be used. Both threads report into one problem slot, which the listener also holds: the
 * grab thread records a key conflict there, the listening thread its own failure. A new key
 * travels from the listener to the grab thread over a channel.
 */
#include "app/hotkey/hotkey_thread.h"

#include "app/state/shared.h"
#include "app/x11/x11_grab.h"
#include "app/x11/x11_key_listener.h"
#include "app/x11/x11_keys.h"
#include "core/runtime/panic.h"
#include "core/runtime/thread.h"

namespace talvex {

void hotkey_listener(std::shared_ptr<HotkeyListener> listener, HotkeyMsgCallback on_message,
                     X11KeyListenerControl* control) {
  auto done = run_x11_key_listener(
      [&](const InputEvent& ev) { on_key_event(*listener, ev, on_message); }, control);
  // The failure is stored before the capture is cleared. In the reverse order,
  // running_hotkey_listener could still hand out the listener in between, and a capture begun then
  // would stay on. A stop without an error skips both steps.
  if (!done) {
    handle_listener_failure(*listener, done.error().full(), on_message);
    // No key event will come to end a capture that was running.
    listener->clear_capture();
  }
}

std::shared_ptr<HotkeyListener> start_hotkey_threads(const Hotkey& key, HotkeyMsgCallback on_message) {
  auto problem = std::make_shared<ProblemSlot>();
  GrabReport report = [problem, on_message](const std::optional<Hotkey>& conflict) {
    report_grab_conflict(*problem, conflict, on_message);
  };
  auto [grab_tx, grab_rx] = make_channel<Hotkey>();
  // Behind a shared pointer the receiver can sit in a copyable lambda; the thread then moves it
  // out, so the body can run only once.
  auto rx = std::make_shared<Receiver<Hotkey>>(std::move(grab_rx));
  auto grab = try_spawn_thread("talvex-x11grab", [rx, key, report] { x11_grab_thread(std::move(*rx), key, report); });
  if (!grab) fatal("spawn x11 grab thread");
  auto listener = std::make_shared<HotkeyListener>(std::move(grab_tx), problem, key,
                                                   std::make_unique<X11KeymapConnection>());
  // The lambda co-owns the listener, which therefore lives as long as the thread uses it, even if
  // the caller drops its pointer.
  auto hk = try_spawn_thread("talvex-hotkey", [listener, on_message] { hotkey_listener(listener, on_message); });
  if (!hk) fatal("spawn hotkey thread");
  return listener;
}

std::shared_ptr<HotkeyListener> running_hotkey_listener(const Shared& shared) {
  auto listener = shared.listener_slot.get();
  if (!listener) return nullptr;
  // Only a stopped listener leaves a failure in the slot; a key held by another application does not.
  auto problem = listener->problem();
  if (problem && problem->kind == HotkeyProblem::Failed) return nullptr;
  return listener;
}

}  // namespace talvex
