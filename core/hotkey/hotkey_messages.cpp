/*
 * Turns what the key listener reports into application actions and carries a new dictation key to
 * the code that uses it. One callback handles the messages: gestures go into the dictation
 * channel, capture results become a JSON event and a tray refresh, and problem changes refresh the
 * tray. Setting a key from text takes two steps: hotkey_for_set parses and validates it, then
 * apply_hotkey stores and spreads it without checking it again.
 */
#include "core/hotkey/hotkey_messages.h"

#include "core/log/applog.h"
#include "core/runtime/json.h"

namespace talvex {

std::string hotkey_captured_payload(const std::optional<Hotkey>& key, UiLang lang, const UiTextFn& ui_text) {
  Json j = Json::object();
  // The same four fields are set with or without a key; a missing key counts as a Reject with the
  // Escape text.
  if (!key) {
    j["text"] = nullptr;
    j["label"] = nullptr;
    j["verdict"] = verdict_name(HotkeyVerdict::Reject);
    j["reason"] = ui_text(lang, kKeyRejectEsc);
    return dump_json(j);
  }
  auto label = hotkey_label(*key, lang);
  auto verdict = validate_hotkey(*key);
  j["text"] = hotkey_to_string(*key);
  j["label"] = label;
  j["verdict"] = verdict_name(verdict.kind);
  // Any verdict other than Ok, not just Reject, carries a reason with the label filled in.
  if (verdict.kind == HotkeyVerdict::Ok)
    j["reason"] = nullptr;
  else
    j["reason"] = fill_key_placeholder(ui_text(lang, verdict.reason), label);
  return dump_json(j);
}

namespace {

void on_captured(const HotkeyMessageHooks& h, const std::optional<Hotkey>& key) {
  UiLang lang = h.ui_lang ? h.ui_lang() : UiLang::En;
  auto payload = hotkey_captured_payload(key, lang, h.ui_text);
  std::string shown = key ? "Some(\"" + hotkey_to_string(*key) + "\")" : "None";
  std::string verdict(key ? verdict_name(validate_hotkey(*key).kind) : verdict_name(HotkeyVerdict::Reject));
  log_line("talvex: hotkey captured " + shown + " -> " + verdict);
  if (h.app) {
    h.app->emit(kHotkeyCapturedEvent, std::move(payload));
    h.app->refresh_tray();
  }
}

}  // namespace

HotkeyMsgCallback make_hotkey_message_handler(HotkeyMessageHooks hooks) {
  return [h = std::move(hooks)](const HotkeyMsg& msg) {
    switch (msg.kind) {
      case HotkeyMsg::Gesture:
        // A press during transcription is logged and cued, yet still sent on below.
        if (msg.gesture == HotkeyEvent::Press && h.transcribing && h.transcribing()) {
          log_line("talvex: busy: still recognising the previous dictation");
          if (h.play_error_cue) h.play_error_cue();
        }
        h.dictation_tx.send(msg.gesture);  // a closed channel drops it
        return;
      case HotkeyMsg::Captured:
        on_captured(h, msg.key);
        return;
      case HotkeyMsg::CaptureEnded:
        on_captured(h, std::nullopt);
        return;
      case HotkeyMsg::ProblemChanged: {
        // The slot is read for each message because it may still be empty when the handler is
        // built.
        auto l = h.listener ? h.listener() : nullptr;
        if (l) {
          auto p = l->problem();
          if (p && p->kind == HotkeyProblem::Failed && h.app) h.app->show_window();
        }
        if (h.app) h.app->refresh_tray();
        return;
      }
    }
  };
}

Result<Hotkey> hotkey_for_set(std::string_view text, UiLang lang, const UiTextFn& ui_text) {
  auto hk = parse_hotkey(text);
  if (!hk) return fail("unknown key");
  auto verdict = validate_hotkey(*hk);
  if (verdict.kind == HotkeyVerdict::Reject)
    return fail(fill_key_placeholder(ui_text(lang, verdict.reason), hotkey_label(*hk, lang)));
  return *hk;
}

void apply_hotkey(const ApplyHotkeyHooks& hooks, const Hotkey& hk) {
  std::optional<std::string> text;
  // The default key is stored as no text: AltGr alone gives nullopt, Ctrl with KeyD gives
  // "Ctrl+KeyD".
  if (!(hk == Hotkey::default_key())) text = hotkey_to_string(hk);
  if (hooks.store_hotkey) hooks.store_hotkey(text);
  if (hooks.listener) {
    clear_hotkey_capture(*hooks.listener);
    hooks.listener->set_hotkey(hk);
    // The reset follows the replacement; in the reverse order, a press of the old key in between
    // could leave its gesture active under the new one.
    hooks.listener->reset_match();
    hooks.listener->send_to_grab(hk);
  }
  log_line("talvex: hotkey set to " + hotkey_to_string(hk));
  if (hooks.app) hooks.app->refresh_tray();
}

void start_hotkey_capture(const std::shared_ptr<HotkeyListener>& listener) {
  if (listener) listener->start_capture();
}

void clear_hotkey_capture(HotkeyListener& listener) { listener.clear_capture(); }

}  // namespace talvex
