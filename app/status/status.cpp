/*
 * Turns the shared state into two views: a StatusView, emitted as "status", and a TrayView,
 * applied to the tray. refresh_tray builds both on the calling thread and posts only the tray's
 * part to the main thread. Members are read one by one under their own locks, so a view can mix
 * moments. Clicks come back through on_tray_menu_event, which acts by item id.
 */
#include "app/status/status.h"

#include "app/diag/report_actions.h"
#include "app/hotkey/hotkey_thread.h"
#include "app/update/update_install.h"

#include "core/hotkey/hotkey_listener.h"
#include "core/recognition/recognizer.h"
#include "core/runtime/fs.h"
#include "core/strings/ui_lang.h"
#include "core/strings/ui_strings.h"

namespace talvex {

UiLang current_ui_lang(const Shared& shared) {
  return shared.settings.with([](const Settings& s) { return effective_ui_lang(s.ui_lang); });
}

Hotkey current_hotkey(const Shared& shared) {
  if (auto listener = shared.listener_slot.get()) return listener->hotkey();
  // Without a listener the settings' text is parsed; absent or unparsable text ends at the default
  // key.
  auto text = shared.settings.with([](const Settings& s) { return s.hotkey; });
  if (text)
    if (auto hk = parse_hotkey(*text)) return *hk;
  return Hotkey::default_key();
}

bool cloud_usable(const Shared& shared) {
  return shared.settings.with(
      [](const Settings& s) { return s.account.has_value() && s.me.has_value() && s.engine == Engine::Cloud; });
}

std::optional<UpdateProgress> update_view(const Shared& shared) { return shared.update_progress.get(); }

std::optional<std::string> hotkey_failure_text(const Shared& shared, UiLang lang, bool* broken) {
  if (broken) *broken = false;
  auto listener = shared.listener_slot.get();
  if (!listener) return std::nullopt;
  auto problem = listener->problem();
  if (!problem) return std::nullopt;
  // A conflict names the key and leaves broken false; the other problems set it, and the tray
  // shows the key as failed only for those.
  if (problem->kind == HotkeyProblem::Conflict)
    return replace_placeholder(ui_text(lang, "hotkey_conflict"), "{key}", hotkey_label(problem->key, lang));
  if (broken) *broken = true;
  const std::string reason_key = "hotkey_reason_" + problem->reason;
  std::string explanation = ui_text(lang, reason_key);
  // An explanation equal to its own key counts as having no text, so the raw reason is shown
  // instead.
  if (explanation == reason_key) explanation = problem->reason;
  return replace_placeholder(ui_text(lang, "hotkey_failed_linux"), "{error}", explanation);
}

StatusView build_status(const Shared& shared) {
  StatusView v;
  v.lang = current_ui_lang(shared);
  v.phase = shared.phase.get();
  v.lang_choice = shared.settings.with([](const Settings& s) { return s.ui_lang; });
  v.model = shared.model.get();
  v.last_text = shared.last_text.get();
  v.last_error = shared.last_error.get();
  std::optional<std::string> local_backend;
  // The copied shared_ptr keeps the recognizer alive during engine_id(), even if another thread
  // replaces it meanwhile.
  if (auto r = shared.current_recognizer()) local_backend = r->engine_id();
  shared.settings.with([&](const Settings& s) {
    v.cloud_offered = s.account.has_value() && s.me.has_value();
    // Without both account and profile the stored engine is passed over: a setting of Cloud then
    // appears as Local and cloud_ready stays false.
    v.engine = v.cloud_offered ? s.engine : Engine::Local;
    v.cloud_ready = v.cloud_offered && s.engine == Engine::Cloud;
    if (s.account) v.account = AccountView{s.account->email, s.me};
  });
  v.backend = v.cloud_ready ? std::optional<std::string>("cloud") : local_backend;
  v.partial = shared.partial.with([](const Shared::PartialText& p) { return p.text; });
  shared.settings.with([&](const Settings& s) {
    v.diag_auto = s.diag_auto;
    v.diag_ask = !s.diag_asked;
  });
  v.diag_note = shared.diag_note.get();
  v.diag_sending = shared.diag_sending.load();
  v.problem_open = shared.problem_open.load();
  v.problem_sending = shared.problem_sending.load();
  v.problem_note = shared.problem_note.get();
  shared.settings.with([&](const Settings& s) {
    v.text_size = s.text_size;
    v.sound_set = s.sound_set;
  });
  const Hotkey key = current_hotkey(shared);
  if (auto listener = running_hotkey_listener(shared)) v.hotkey_capturing = listener->capturing();
  v.hotkey_problem = hotkey_failure_text(shared, v.lang, &v.hotkey_broken);
  // A setting never made counts as autostart on.
  v.autostart = shared.settings.with([](const Settings& s) { return s.autostart.value_or(true); });
  v.strings = &ui_strings_for(v.lang);
  v.wayland = wayland_session_value(env_var("XDG_SESSION_TYPE"));
  v.esc_hint = shared.esc_hint.get().has_value();
  v.history_days = shared.settings.with([](const Settings& s) { return s.history_days; });
  shared.recovered.with([&](const std::vector<Entry>& r) {
    if (!r.empty()) v.recovered = r.front();
  });
  v.hotkey_label = hotkey_label(key, v.lang);
  v.hotkey_text = hotkey_to_string(key);
  v.hotkey_default = key == Hotkey::default_key();
  v.update = update_view(shared);
  v.limit_warn = shared.limit_warn.load();
  return v;
}

void emit_status(AppHandle& app, const Shared& shared) { app.emit("status", serialize_status(build_status(shared))); }

TrayView tray_view_for(const Shared& shared) {
  TrayInputs in;
  in.lang = current_ui_lang(shared);
  in.phase = shared.phase.get();
  in.cloud_usable = cloud_usable(shared);
  // Only the flag is wanted here; the text is dropped.
  bool broken = false;
  (void)hotkey_failure_text(shared, in.lang, &broken);
  in.key_failed = broken;
  // Outside the two recording phases a leftover hint is not passed on.
  if (in.phase == Phase::Recording || in.phase == Phase::HandsFree) in.esc_hint = shared.esc_hint.get().has_value();
  in.limit_warn = shared.limit_warn.load();
  in.key_label = hotkey_label(current_hotkey(shared), in.lang);
  if (auto u = update_view(shared)) in.update_version = u->version;
  return compute_tray_view(in);
}

void refresh_tray(AppHandle& app, Shared& shared) {
  TrayView view = tray_view_for(shared);
  // The view is built before posting, so the main thread applies the state of this moment. The
  // task holds a raw pointer, so Shared must still exist when it runs; without a tray it does
  // nothing.
  Shared* s = &shared;
  app.post_main([s, view = std::move(view)] {
    auto tray = s->tray.get();
    if (tray) apply_tray_view(*tray, view);
  });
  emit_status(app, shared);
}

void set_partial_text(AppHandle& app, Shared& shared, std::uint64_t dictation, std::string text) {
  // Number and text are handled under one lock, so clear_partial_text cannot slip in between. A
  // text for dictation 4 that arrives after the number became 5 is refused.
  const bool current = shared.partial.with([&](Shared::PartialText& p) {
    if (p.dictation != dictation) return false;
    p.text = std::move(text);
    return true;
  });
  // build_status locks partial itself, so the emit has to wait until the lock above is released.
  if (current) emit_status(app, shared);
}

std::uint64_t clear_partial_text(Shared& shared) {
  return shared.partial.with([](Shared::PartialText& p) {
    p.text.reset();
    // Raised under the same lock as the reset, so late texts fail the comparison in
    // set_partial_text. Nothing is emitted here.
    return ++p.dictation;
  });
}

void apply_tray_view(TrayHandles& tray, const TrayView& view) {
  if (view.update) {
    // The text is set first, so the item does not appear with an old label. update_shown follows
    // only a successful call, so a failed one is tried again at the next refresh.
    tray.set_item_text("update", *view.update);
    if (!tray.update_shown && tray.show_update_item(true)) tray.update_shown = true;
  } else if (tray.update_shown && tray.show_update_item(false)) {
    tray.update_shown = false;
  }
  tray.set_item_text("status", view.status);
  tray.set_item_text("open", view.open);
  tray.set_item_text("problem", view.problem);
  tray.set_item_text("report", view.report);
  tray.set_item_text("quit", view.quit);
  tray.set_tooltip(view.status);
  tray.set_icon_png(tray_icon_png(view.icon));
}

void tray_problem_action(AppHandle& app, Shared& shared) {
  shared.problem_open.exchange(true);
  // A note from an earlier report is cleared on opening, but stays while a report is being sent.
  if (!shared.problem_sending.load()) shared.problem_note.set(std::nullopt);
  app.show_window();
  refresh_tray(app, shared);
}

void on_tray_menu_event(AppHandle& app, Shared& shared, const std::string& id) {
  if (id == "open") {
    app.show_window();
  } else if (id == "problem") {
    tray_problem_action(app, shared);
  } else if (id == "report") {
    tray_report_action(app, shared);
  } else if (id == "update") {
    app.show_window();
    // The install gets its own reference to Shared, which must already be owned by a shared_ptr
    // for this call to work.
    start_update_install(app, shared.shared_from_this());
  } else if (id == "quit") {
    app.exit(0);
  }
}

}  // namespace talvex
