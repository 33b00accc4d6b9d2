/*
 * A snapshot the caller fills and passes to serialize_status, which reads it and changes nothing.
 * It owns its values apart from strings, a pointer to a table held elsewhere. Some defaults differ
 * from those in Settings (engine is Local here, Cloud there), so stored settings have to be copied
 * in explicitly.
 */
#pragma once
// The record the page renders everything from, and its JSON form with a fixed member order.
#include <optional>
#include <string>

#include "core/account/account_records.h"
#include "core/history/entry.h"
#include "core/settings/setting_values.h"
#include "core/state/app_types.h"
#include "core/strings/ui_strings.h"

namespace talvex {

inline constexpr const char* kStatusVersion = "0.1.20";

// Has no field for the refresh_token or device_id of AccountSettings, so neither is passed on to
// the page with the account.
struct AccountView {
  std::string email;
  std::optional<Me> me;
};

struct StatusView {
  Phase phase = Phase::Loading;
  UiLang lang = UiLang::En;  // resolved: En or Ru
  UiLang lang_choice = UiLang::System;
  // The table must outlive every use of the view, copies included, since copying the view copies
  // just the pointer.
  const UiStrings* strings = nullptr;  // the resolved language's table, referenced
  ModelStatus model;
  std::optional<std::string> last_text;
  std::optional<std::string> last_error;
  bool wayland = false;
  std::optional<std::string> backend;
  Engine engine = Engine::Local;
  bool cloud_offered = false;
  std::optional<AccountView> account;
  bool cloud_ready = false;
  std::optional<std::string> partial;
  bool diag_auto = false;
  bool diag_ask = true;
  std::optional<DiagNote> diag_note;
  bool diag_sending = false;
  bool problem_open = false;
  bool problem_sending = false;
  std::optional<ProblemNote> problem_note;
  SoundSet sound_set = SoundSet::Pup;
  TextSize text_size = TextSize::Medium;
  bool esc_hint = false;
  // None by default, where Settings starts at kDefaultHistoryDays.
  std::optional<std::uint32_t> history_days;
  std::optional<Entry> recovered;
  std::string hotkey_label;
  std::string hotkey_text;
  bool hotkey_default = true;
  bool hotkey_capturing = false;
  std::optional<std::string> hotkey_problem;
  bool hotkey_broken = false;
  std::optional<UpdateProgress> update;
  bool limit_warn = false;
  bool autostart = true;
};

std::string serialize_status(const StatusView& v);
std::string_view note_state_name(NoteState s);
// XDG_SESSION_TYPE equals "wayland" ignoring ASCII case.
bool wayland_session_value(const std::optional<std::string>& value);

}  // namespace talvex
