#pragma once
// What the application does with the dictation key's messages and commands: gestures go to the
// dictation thread, capture results become the "hotkey-captured" event, problems refresh the tray;
// a new key is stored and made effective everywhere.
//
// The shared application state is reached only through the narrow hooks below, so the start-up
// code wires them to its own members.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/hotkey/capture.h"
#include "core/hotkey/hotkey_listener.h"
#include "core/runtime/app_handle.h"
#include "core/runtime/channel.h"
#include "core/runtime/error.h"
#include "core/settings/setting_values.h"

namespace talvex {

inline constexpr std::string_view kHotkeyCapturedEvent = "hotkey-captured";

// Looks up an interface text in the table of a resolved language (English or Russian).
using UiTextFn = std::function<std::string(UiLang, std::string_view key)>;

struct HotkeyMessageHooks {
  Sender<HotkeyEvent> dictation_tx;  // the dictation channel
  AppHandle* app = nullptr;          // tray refresh, window, events
  // The listener slot of the shared state (empty until the setup fills it).
  std::function<std::shared_ptr<HotkeyListener>()> listener;
  std::function<bool()> transcribing;    // the phase is transcribing
  std::function<void()> play_error_cue;  // cue 2 from the settings' sound set
  std::function<UiLang()> ui_lang;       // the current, resolved interface language
  UiTextFn ui_text;
};

// The message callback: runs on the thread that sends the message, never under a listener lock.
HotkeyMsgCallback make_hotkey_message_handler(HotkeyMessageHooks hooks);

// The "hotkey-captured" payload: {text, label, verdict, reason}; no key means the capture ended
// without one.
std::string hotkey_captured_payload(const std::optional<Hotkey>& key, UiLang lang, const UiTextFn& ui_text);

// The command hotkey_set's check of its text: "unknown key" for a text that does not parse, the
// reason text (with the key's label) for a refused key; the key otherwise.
Result<Hotkey> hotkey_for_set(std::string_view text, UiLang lang, const UiTextFn& ui_text);

struct ApplyHotkeyHooks {
  // Under the settings lock: sets the stored hotkey text (none for the default key) and saves the
  // settings file.
  std::function<void(std::optional<std::string>)> store_hotkey;
  std::shared_ptr<HotkeyListener> listener;  // the listener slot's content, may be empty
  AppHandle* app = nullptr;
};

// Stores a new dictation key, ends a capture, resets the matcher, hands the key to the grab thread
// and refreshes the tray.
void apply_hotkey(const ApplyHotkeyHooks& hooks, const Hotkey& hk);

// A new capture when a listener runs; nothing otherwise.
void start_hotkey_capture(const std::shared_ptr<HotkeyListener>& listener);
void clear_hotkey_capture(HotkeyListener& listener);

}  // namespace talvex
