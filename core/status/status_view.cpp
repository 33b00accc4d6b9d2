/*
 * Turns a StatusView into the JSON text the page reads. serialize_status builds one object member
 * by member, in the order the keys are to appear, and hands it to dump_json. Each top-level key is
 * written on every call: an absent optional becomes null instead of being left out, so a reader
 * can rely on the key set. wayland_session_value stands apart: serialize_status does not call it
 * and takes the finished flag from the view.
 */
#include "core/status/status_view.h"

#include "core/runtime/json.h"

namespace talvex {
namespace {

// An empty string stays a string; only an absent value becomes null.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

std::string_view note_state_name(NoteState s) {
  switch (s) {
    case NoteState::Queued: return "queued";
    case NoteState::Sent: return "sent";
    case NoteState::Failed: return "failed";
  }
  return "queued";
}

bool wayland_session_value(const std::optional<std::string>& value) {
  // The length test comes first: it rejects values such as "wayland-0" and keeps the index below
  // within both strings.
  if (!value || value->size() != 7) return false;
  static constexpr std::string_view kWayland = "wayland";
  for (std::size_t i = 0; i < 7; ++i) {
    char c = (*value)[i];
    // Folded by hand, so the locale plays no part: 'W' is 87, and 87 - 65 + 97 gives 119, 'w'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWayland[i]) return false;
  }
  return true;
}

std::string serialize_status(const StatusView& v) {
  Json j = Json::object();
  j["phase"] = std::string(phase_name(v.phase));
  // Anything but Ru gives "en", System included, so the caller must resolve the language first;
  // lang_choice keeps the unresolved setting.
  j["lang"] = v.lang == UiLang::Ru ? "ru" : "en";
  j["lang_choice"] = value_to_json(v.lang_choice);
  Json strings = Json::object();
  // Without a table the member is an empty object, not null.
  if (v.strings)
    for (const auto& [key, text] : v.strings->entries()) strings[key] = text;
  j["strings"] = std::move(strings);
  Json model = Json::object();
  model["present"] = v.model.present;
  model["downloading"] = v.model.downloading;
  model["done"] = v.model.done;
  model["total"] = v.model.total;
  model["error"] = opt_text(v.model.error);
  j["model"] = std::move(model);
  j["last_text"] = opt_text(v.last_text);
  j["last_error"] = opt_text(v.last_error);
  j["wayland"] = v.wayland;
  j["backend"] = opt_text(v.backend);
  j["engine"] = value_to_json(v.engine);
  j["cloud_offered"] = v.cloud_offered;
  if (v.account) {
    Json a = Json::object();
    a["email"] = v.account->email;
    a["me"] = v.account->me ? me_to_json(*v.account->me) : Json(nullptr);
    j["account"] = std::move(a);
  } else {
    j["account"] = nullptr;
  }
  j["cloud_ready"] = v.cloud_ready;
  j["partial"] = opt_text(v.partial);
  j["diag_auto"] = v.diag_auto;
  j["diag_ask"] = v.diag_ask;
  if (v.diag_note) {
    Json n = Json::object();
    n["state"] = std::string(note_state_name(v.diag_note->state));
    // An empty id becomes null, unlike a problem note's contact_email, which is written even when
    // empty.
    n["id"] = v.diag_note->report_id.empty() ? Json(nullptr) : Json(v.diag_note->report_id);
    j["diag_note"] = std::move(n);
  } else {
    j["diag_note"] = nullptr;
  }
  j["diag_sending"] = v.diag_sending;
  j["problem_open"] = v.problem_open;
  j["problem_sending"] = v.problem_sending;
  if (v.problem_note) {
    Json n = Json::object();
    n["state"] = std::string(note_state_name(v.problem_note->state));
    n["id"] = v.problem_note->report_id.empty() ? Json(nullptr) : Json(v.problem_note->report_id);
    n["email"] = v.problem_note->contact_email;
    j["problem_note"] = std::move(n);
  } else {
    j["problem_note"] = nullptr;
  }
  j["sound_set"] = value_to_json(v.sound_set);
  j["text_size"] = value_to_json(v.text_size);
  j["esc_hint"] = v.esc_hint;
  j["history_days"] = v.history_days ? Json(*v.history_days) : Json(nullptr);
  j["recovered"] = v.recovered ? entry_to_json(*v.recovered) : Json(nullptr);
  j["hotkey_label"] = v.hotkey_label;
  j["hotkey_text"] = v.hotkey_text;
  j["hotkey_default"] = v.hotkey_default;
  j["hotkey_capturing"] = v.hotkey_capturing;
  j["hotkey_problem"] = opt_text(v.hotkey_problem);
  j["hotkey_broken"] = v.hotkey_broken;
  // Fixed values, not read from the view, as are mic_settings and autostart_available below.
  j["local_engine"] = true;
  j["mac"] = false;
  j["perm_accessibility"] = true;
  j["rosetta"] = false;
  if (v.update) {
    Json u = Json::object();
    u["version"] = v.update->version;
    u["installing"] = v.update->installing;
    u["waiting"] = v.update->waiting;
    u["done"] = v.update->done;
    u["total"] = v.update->total;
    u["error"] = opt_text(v.update->error);
    j["update"] = std::move(u);
  } else {
    j["update"] = nullptr;
  }
  j["version"] = kStatusVersion;
  j["limit_warn"] = v.limit_warn;
  j["mic_settings"] = false;
  j["autostart"] = v.autostart;
  j["autostart_available"] = true;
  return dump_json(j);
}

}  // namespace talvex
