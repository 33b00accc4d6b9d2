/*
 * Turns input events into messages: on_key_event translates X11 keycodes, match_key feeds a
 * running capture or else the matcher, and the caller's callback gets what comes out. The hotkey,
 * match state, capture, keymap reader and problem slot each have their own lock, so other threads
 * may change them between events. Messages are sent after these locks are released. Two shared
 * flags play a part: g_simulating_keys keeps synthetic keys out, and g_user_acted notes that the
 * user did something.
 */
#include "core/hotkey/hotkey_listener.h"

#include <algorithm>
#include <string>

#include "core/hotkey/input_flags.h"
#include "core/log/applog.h"
#include "core/runtime/fs.h"

namespace talvex {

// A missing slot is replaced by a new one, so problem_ is used without a null check; keymap may
// stay null, and query_keymap then answers none.
HotkeyListener::HotkeyListener(Sender<Hotkey> grab_tx, std::shared_ptr<ProblemSlot> problem, Hotkey initial,
                               std::unique_ptr<KeymapReader> keymap)
    : grab_tx_(std::move(grab_tx)),
      problem_(problem ? std::move(problem) : std::make_shared<ProblemSlot>()),
      keymap_(std::move(keymap)),
      hotkey_(initial) {}

Hotkey HotkeyListener::hotkey() const {
  std::lock_guard lock(hotkey_mu_);
  return hotkey_;
}

void HotkeyListener::set_hotkey(const Hotkey& hk) {
  std::lock_guard lock(hotkey_mu_);
  hotkey_ = hk;
}

void HotkeyListener::reset_match() {
  std::lock_guard lock(match_mu_);
  match_.reset();
}

MatchState HotkeyListener::match_state() const {
  std::lock_guard lock(match_mu_);
  return match_;
}

void HotkeyListener::start_capture() {
  std::lock_guard lock(capture_mu_);
  capture_.emplace();
}

void HotkeyListener::clear_capture() {
  std::lock_guard lock(capture_mu_);
  capture_.reset();
}

bool HotkeyListener::capturing() const {
  std::lock_guard lock(capture_mu_);
  return capture_.has_value();
}

std::optional<HotkeyProblem> HotkeyListener::problem() const {
  std::lock_guard lock(problem_->mu);
  return problem_->value;
}

std::optional<KeyMap> HotkeyListener::query_keymap() {
  std::lock_guard lock(conn_mu_);
  if (!keymap_) return std::nullopt;
  return keymap_->read();
}

// While a capture runs it takes the event, even one it ignores, so neither match_ nor g_user_acted
// changes.
std::optional<HotkeyMsg> HotkeyListener::match_key(Key key, std::uint32_t code, bool pressed) {
  {
    std::lock_guard lock(capture_mu_);
    if (capture_) {
      auto out = pressed ? capture_press(*capture_, key, code) : capture_release(*capture_, key, code);
      if (out.kind == CaptureOutcome::Continue) return std::nullopt;
      // The capture is over before the message goes out, so the release of the key just captured
      // already goes to the matcher.
      capture_.reset();
      if (out.kind == CaptureOutcome::Ended) return HotkeyMsg{HotkeyMsg::CaptureEnded};
      return HotkeyMsg{HotkeyMsg::Captured, out.key};
    }
  }
  // A copy, taken before match_mu_, so that the two locks are not held together.
  Hotkey hk = hotkey();
  std::optional<HotkeyEvent> gesture;
  {
    std::lock_guard lock(match_mu_);
    gesture = pressed ? hotkey_press(match_, hk, key, code) : hotkey_release(match_, hk, key, code);
  }
  // An empty gesture also differs from Press, so ordinary typing sets the flag, as do presses
  // giving Esc or OtherKey; the one that gives Press does not.
  if (pressed && !is_modifier_key(key) && gesture != HotkeyEvent::Press &&
      !(key == Key::Unknown && code == kIgnoredKeycode) && !g_simulating_keys.load())
    g_user_acted.store(true);
  if (!gesture) return std::nullopt;
  return HotkeyMsg{HotkeyMsg::Gesture, {}, *gesture};
}

// Drops held keys that the keymap shows as up, for releases that were not seen. When the keymap
// cannot be read or a key has no X11 keycode, the key stays, as nothing then tells that it is up.
void HotkeyListener::prune_released_modifiers() {
  // Kept through the keymap read: code that took conn_mu_ first and then match_mu_ could deadlock
  // with this.
  std::lock_guard lock(match_mu_);
  if (match_.held.empty()) return;
  if (is_wayland_session()) return;
  auto km = query_keymap();  // the connection lock inside the match lock
  if (!km) return;
  std::erase_if(match_.held, [&](const KeyId& k) {
    auto kc = x11_keycode(k.key, k.code);
    return kc && !keymap_is_down(*km, *kc);
  });
}

void match_hotkey_event(HotkeyListener& l, Key key, std::uint32_t code, bool pressed,
                        const HotkeyMsgCallback& on_message) {
  // Our own synthetic paste keys change nothing.
  if (g_simulating_keys.load()) return;
  auto msg = l.match_key(key, code, pressed);
  if (msg && on_message) on_message(*msg);
}

void on_key_event(HotkeyListener& l, const InputEvent& ev, const HotkeyMsgCallback& on_message) {
  switch (ev.kind) {
    case InputEvent::KeyDown:
    case InputEvent::KeyUp: {
      auto k = key_from_x11_keycode(ev.code);
      match_hotkey_event(l, k.key, k.code, ev.kind == InputEvent::KeyDown, on_message);
      return;
    }
    case InputEvent::ButtonDown:
      if (!g_simulating_keys.load()) g_user_acted.store(true);
      return;
    case InputEvent::ButtonUp:
    case InputEvent::Motion:
    case InputEvent::Wheel:
      return;
  }
}

std::string listener_failure_reason(std::string_view error) {
  auto has = [&](std::string_view s) { return error.find(s) != std::string_view::npos; };
  // The first match wins: text naming both MissingDisplay and XRecord gives "no_display".
  if (has("MissingDisplay")) return "no_display";
  if (has("XRecord") || has("RecordContext") || has("RecordExtension")) return "no_record";
  if (has("KeyHook") || has("MouseHook")) return "hook_refused";
  return std::string(error);
}

void handle_listener_failure(HotkeyListener& l, std::string_view error, const HotkeyMsgCallback& on_message) {
  log_line(std::string("global hotkey listener failed: ") + std::string(error));
  auto reason = listener_failure_reason(error);
  log_line("talvex: hotkey: the dictation key does not work: " + reason);
  {
    // Released before the callback, since problem() takes this same lock.
    std::lock_guard lock(l.problem_slot().mu);
    l.problem_slot().value = HotkeyProblem::failed(std::move(reason));
  }
  if (on_message) on_message(HotkeyMsg{HotkeyMsg::ProblemChanged});
}

// An empty conflict clears an earlier one. The same conflict reported twice in a row sends one
// message, as the second leaves the value unchanged.
void report_grab_conflict(ProblemSlot& slot, const std::optional<Hotkey>& conflict,
                          const HotkeyMsgCallback& on_message) {
  bool changed;
  {
    std::lock_guard lock(slot.mu);
    // A stopped listener outweighs anything the grab can tell.
    if (slot.value && slot.value->kind == HotkeyProblem::Failed) return;
    std::optional<HotkeyProblem> next;
    if (conflict) next = HotkeyProblem::conflict(*conflict);
    changed = next != slot.value;
    slot.value = std::move(next);
  }
  if (changed && on_message) on_message(HotkeyMsg{HotkeyMsg::ProblemChanged});
}

bool is_wayland_session() {
  auto v = env_var("XDG_SESSION_TYPE");
  // Any letter case is accepted, so "Wayland" passes; the length test rules out most other values
  // before the copy is made.
  if (!v || v->size() != 7) return false;
  std::string lower;
  for (char c : *v) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "wayland";
}

}  // namespace talvex
