#pragma once
// The shared state of the dictation key: the current key, the matcher's state, a running capture,
// the problem slot and the key-map connection, each under its own lock; and the handling of every
// input event the global listener reports.
//
// The listener sees every keystroke of the desktop, passwords included: nothing here logs or keeps
// a key event beyond the few modifier keys the matching needs.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/hotkey/capture.h"
#include "core/hotkey/hotkey_event.h"
#include "core/hotkey/hotkey_model.h"
#include "core/hotkey/matcher.h"
#include "core/hotkey/x11_keycodes.h"
#include "core/runtime/channel.h"

namespace talvex {

// Why the dictation key does not fully work.
struct HotkeyProblem {
  enum Kind { Failed, Conflict } kind;
  std::string reason;  // Failed: "no_display", "no_record", "hook_refused" or the listener's error
  Hotkey key{};        // Conflict: the key another application holds

  static HotkeyProblem failed(std::string reason) { return {Failed, std::move(reason), {}}; }
  static HotkeyProblem conflict(Hotkey key) { return {Conflict, {}, key}; }
  friend bool operator==(const HotkeyProblem& a, const HotkeyProblem& b) {
    return a.kind == b.kind && (a.kind == Failed ? a.reason == b.reason : a.key == b.key);
  }
};

// Shared by the listener and the grab thread's report callback; starts empty.
struct ProblemSlot {
  std::mutex mu;
  std::optional<HotkeyProblem> value;
};

// Messages to the hot-key message callback.
struct HotkeyMsg {
  enum Kind { Captured, CaptureEnded, Gesture, ProblemChanged } kind;
  Hotkey key{};                            // Captured
  HotkeyEvent gesture = HotkeyEvent::Press;  // Gesture
};
using HotkeyMsgCallback = std::function<void(const HotkeyMsg&)>;

// An input event of the desktop as the global listener reports it.
struct InputEvent {
  enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion, Wheel } kind;
  std::uint32_t code = 0;  // X keycode for key events, button number for buttons
};

// Reads the X key map; the X implementation keeps its own connection, opened on first use and
// dropped after an error. Called only under the listener's connection lock.
class KeymapReader {
 public:
  virtual ~KeymapReader() = default;
  virtual std::optional<KeyMap> read() = 0;
};

class HotkeyListener {
 public:
  HotkeyListener(Sender<Hotkey> grab_tx, std::shared_ptr<ProblemSlot> problem, Hotkey initial,
                 std::unique_ptr<KeymapReader> keymap);

  Hotkey hotkey() const;
  void set_hotkey(const Hotkey& hk);
  void reset_match();
  MatchState match_state() const;

  // A new, empty capture (replacing a running one) / none; no message either way.
  void start_capture();
  void clear_capture();
  bool capturing() const;

  // A copy of the problem slot.
  std::optional<HotkeyProblem> problem() const;
  ProblemSlot& problem_slot() { return *problem_; }

  // Sends a new key to the grab thread; a closed channel is ignored.
  void send_to_grab(const Hotkey& hk) const { grab_tx_.send(hk); }

  // The key map over the listener's own connection; none when it cannot be read.
  std::optional<KeyMap> query_keymap();

  // One key event through capture or matching; the message it produces, if any, after every lock
  // is released.
  std::optional<HotkeyMsg> match_key(Key key, std::uint32_t code, bool pressed);

  // Drops from the matcher's held modifiers those the key map shows up (not on Wayland).
  void prune_released_modifiers();

 private:
  Sender<Hotkey> grab_tx_;
  std::shared_ptr<ProblemSlot> problem_;

  mutable std::mutex capture_mu_;
  std::optional<CaptureState> capture_;

  mutable std::mutex match_mu_;
  MatchState match_;

  std::mutex conn_mu_;
  std::unique_ptr<KeymapReader> keymap_;

  mutable std::mutex hotkey_mu_;
  Hotkey hotkey_;
};

// One key event: the message it produces is handed to on_message.
void match_hotkey_event(HotkeyListener& l, Key key, std::uint32_t code, bool pressed,
                        const HotkeyMsgCallback& on_message);

// The global listener's callback: keys go to the matcher, a mouse button press counts as the
// user acting; everything else is ignored.
void on_key_event(HotkeyListener& l, const InputEvent& ev, const HotkeyMsgCallback& on_message);

// The stored reason for a listener error text.
std::string listener_failure_reason(std::string_view error);

// The listener stopped with this error: two log lines, Failed in the problem slot, ProblemChanged.
void handle_listener_failure(HotkeyListener& l, std::string_view error, const HotkeyMsgCallback& on_message);

// The grab thread's report: a key another application holds, or none. Keeps a Failed problem;
// sends ProblemChanged only when the slot changed.
void report_grab_conflict(ProblemSlot& slot, const std::optional<Hotkey>& conflict,
                          const HotkeyMsgCallback& on_message);

// The names the rest of the application uses for the listener's queries.
inline std::optional<HotkeyProblem> hotkey_failure_text(const HotkeyListener& l) { return l.problem(); }
inline std::optional<KeyMap> query_x11_keymap(HotkeyListener& l) { return l.query_keymap(); }
inline void prune_released_modifiers(HotkeyListener& l) { l.prune_released_modifiers(); }

// Whether XDG_SESSION_TYPE says "wayland", ignoring ASCII case.
bool is_wayland_session();

}  // namespace talvex
