/*
 * Brings the running shell to the point where a dictation can be made. Steps that fill the shared
 * state come first, because later steps and threads read it: the model's presence decides on
 * loading, on resuming a download and on whether a login start needs a window. Key events then
 * travel from the hotkey threads through a channel to the dictation thread, which uses the
 * recorder and the paste worker. That chain is built from its far end, so the receiver exists
 * before the first key press. Load and download can also be started on their own.
 */
#include "app/startup/app_setup.h"

#include "core/text/term_set.h"

#include "app/account/account_session.h"
#include "app/audio/recorder.h"
#include "app/diag/diag_thread.h"
#include "app/diag/report_actions.h"
#include "app/dictation/app_dictation_ports.h"
#include "app/hotkey/hotkey_thread.h"
#include "app/a11y/password_check.h"
#include "app/paste/paste_worker.h"
#include "app/recognition/model_download_thread.h"
#include "app/recognition/model_loader.h"
#include "app/startup/app_main.h"
#include "app/startup/sigterm.h"
#include "app/status/shell_tray.h"
#include "app/status/status.h"
#include "app/update/update_check.h"
#include "config/download_hosts.h"
#include "core/dictation/dictation_thread.h"
#include "core/history/history_retention.h"
#include "core/history/history_store.h"
#include "core/hotkey/hotkey_messages.h"
#include "core/hotkey/matcher.h"
#include "core/log/applog.h"
#include "core/runtime/thread.h"
#include "core/model/model_files.h"
#include "core/model/model_table.h"
#include "core/strings/ui_strings.h"
#include "core/text/term_set.h"
#include "shell/autostart.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace talvex {
namespace {

// The hooks run on the loading thread, after the function that made them has returned. Each one
// that needs the shared state owns a reference to it, while the app is held by plain reference and
// must outlive the load.
ModelLoadHooks model_hooks(AppHandle& app, const std::shared_ptr<Shared>& shared) {
  ModelLoadHooks h;
  h.set_phase = [&app, shared](Phase p) { set_phase(app, *shared, p); };
  h.update_model_status = [shared](const ModelStatusChange& c) {
    shared->model.with([&](ModelStatus& m) {
      // Only the fields set in the change are written: one that carries just an error leaves
      // `present` as it was.
      if (c.present) m.present = *c.present;
      if (c.error) m.error = *c.error;
    });
  };
  h.publish = [shared](std::shared_ptr<Recognizer> r) { shared->set_recognizer(std::move(r)); };
  h.recognition_threads = [shared] { return static_cast<unsigned>(recognition_threads(*shared)); };
  h.ui_text = [shared](std::string_view key) { return ui_text(current_ui_lang(*shared), key); };
  h.count_error = [shared](std::string_view tag) { shared->error_counts.count_error(tag); };
  h.cloud_usable = [shared] { return cloud_usable(*shared); };
  h.open_main_window = [&app] { app.show_window(); };
  return h;
}

}  // namespace

void start_model_load(AppHandle& app, const std::shared_ptr<Shared>& shared) {
  auto hooks = model_hooks(app, shared);
  // The hooks are copied into the thread, since the local ones are gone as soon as this function
  // returns.
  spawn_thread("", [hooks] {
    const ModelSpec& spec = default_model();
    load_model(spec, model_dir(spec.id), hooks);
  });
}

void start_model_download(AppHandle& app, const std::shared_ptr<Shared>& shared) {
  const ModelSpec& spec = default_model();
  // The last member is the follow-up that loads the model from the same folder the download fills.
  ModelDownloadJob job{spec, model_dir(spec.id), model_download_hosts(), DownloadTuning{},
                       [&app, shared] { start_model_load(app, shared); }};
  start_model_download(app, shared, std::move(job));
}

Result<void> app_setup(ShellApp& app, const SetupCapture& capture) {
  const std::shared_ptr<Shared>& shared = capture.shared;

  // 1. Tray.
  auto tray = create_app_tray(app, *shared);
  // No worker has been started by this point, so the set-up can simply stop; run_application turns
  // the error into a panic.
  if (!tray) return std::unexpected(tray.error());
  shared->tray.set(std::move(*tray));

  // 2. Local model.
  const ModelSpec& spec = default_model();
  const auto folder = model_dir(spec.id);
  const bool present = model_installed(spec, folder);
  log_line("talvex: model dir " + folder.string() + " present=" + (present ? "true" : "false"));
  // Written before the load starts: the loading thread updates the same status through its hooks,
  // and a later write here could overwrite its result.
  shared->model.with([&](ModelStatus& m) { m.present = present; });
  const bool has_account = shared->settings.with([](const Settings& s) { return s.account.has_value(); });
  if (present) {
    start_model_load(app, shared);
  } else {
    shared->phase.set(Phase::NoModel);
    // Bytes already on disk mean a download was begun earlier, so it goes on unasked. With none,
    // the phase stays NoModel and nothing is fetched from here.
    if (bytes_present(spec, folder) > 0) {
      log_line("talvex: resuming the interrupted model download");
      start_model_download(app, shared);
    }
  }

  // 3. Start at login.
  const bool autostart = shared->settings.with([](Settings& s) {
    // An unset choice becomes "on" and is saved at once; a stored false is kept, so a user who
    // turned it off is not overruled at the next start.
    if (!s.autostart) {
      s.autostart = true;
      save_settings(s);
    }
    return *s.autostart;
  });
  // Applied at every start, not only on a change, so the entry is given the path of the program
  // now running. A failure is logged and the start goes on.
  Autostart entry(kAppName, "lumen-quokkas", Autostart::current_executable());
  auto applied = autostart ? entry.enable() : entry.disable();
  if (applied)
    log_line(std::string("talvex: start at login ") + (autostart ? "on" : "off"));
  else
    log_line("talvex: start at login could not be set: " + applied.error().full());

  // 4. Main window.
  if (!capture.started_at_login) {
    app.create_main_window("main");
  } else {
    // A model on disk is enough, even while it is still loading. Without one, the cloud counts
    // only if the account, its `me` data and the Cloud engine are all set: a signed-in user on the
    // local engine with no model gets the window.
    const bool can_dictate = present || shared->settings.with([](const Settings& s) {
      return s.account.has_value() && s.me.has_value() && s.engine == Engine::Cloud;
    });
    if (can_dictate) {
      log_line("talvex: started at login: tray only");
    } else {
      log_line("talvex: started at login, nothing to dictate with yet: window");
      app.create_main_window("main");
    }
  }

  // 5. Dictations a previous run left unfinished.
  auto recovered = recover_interrupted_entries(shared->recordings_dir);
  if (!recovered.empty()) {
    // Stored before the window is opened, so the list is already there for it. This opens the
    // window even after a login start that chose the tray only.
    shared->recovered.set(std::move(recovered));
    app.open_window("main");
  }

  // 6. talvex-history.
  // A worker that cannot start ends the start-up with a message naming it.
  if (!try_spawn_thread("talvex-history", [shared] {
        // The number of days is read from the settings whenever the thread asks, so a change needs
        // no restart.
        history_retention_thread(shared->recordings_dir, [shared] {
          return shared->settings.with([](const Settings& s) { return s.history_days; });
        });
      }))
    fatal("spawn history thread");
  // 7. The account check, only for a stored sign-in.
  if (has_account) spawn_thread("", [&app, shared] { account_check_loop(app, shared); });
  // 8. talvex-diag.
  if (!try_spawn_thread("talvex-diag", [shared] { diag_thread(*shared, report_transport()); }))
    fatal("spawn diag thread");
  // 9. talvex-update.
  if (!try_spawn_thread("talvex-update", [&app, shared] { update_check_thread(app, shared, false); }))
    fatal("spawn update check thread");

  // 10. talvex-sigterm.
  if (capture.sigterm_fd) {
    // The pipe has existed since app_main, so a signal that came during the set-up waits in it as
    // a byte until this thread reads it. The descriptor is copied, and the watcher closes it.
    const int fd = *capture.sigterm_fd;
    (void)try_spawn_thread("talvex-sigterm", [&app, fd] { sigterm_watcher(app, fd); });
  }

  // 11. Dictation channel and recorder; 12. paste worker.
  auto [dictation_tx, dictation_rx] = make_channel<HotkeyEvent>();
  Recorder recorder = spawn_recorder();
  PasteSender paste = spawn_paste_thread();
  register_paste_sender(paste);

  // 13. talvex-dictation.
  DictationDesktop desktop;
  desktop.is_password_window = [] {
    switch (is_password_window()) {
      case PromptAnswer::Yes: return dictation::PasswordAnswer::Yes;
      case PromptAnswer::No: return dictation::PasswordAnswer::No;
      // Any answer but a clear yes or no is passed on as Unknown, never as No.
      default: return dictation::PasswordAnswer::Unknown;
    }
  };
  // The result is turned round: an empty optional means the text was pasted, a value says why it
  // was not.
  desktop.paste_text = [paste](const std::string& text) -> std::optional<dictation::PasteFailure> {
    auto r = paste_text(paste, text);
    if (r) return std::nullopt;
    return dictation::PasteFailure{r.error().code, r.error().msg};
  };
  // Copies of the thread's lambda share this one receiver. The thread moves it out into its
  // gesture source, so the body can run only once.
  auto rx = std::make_shared<Receiver<HotkeyEvent>>(std::move(dictation_rx));
  if (!try_spawn_thread("talvex-dictation", [&app, shared, recorder, desktop, rx] {
        // Ports and gestures live on this thread's stack for as long as run_dictation runs. The
        // key is looked up through a callback, so a newly chosen one counts, and the gate is the
        // one tidy_up_at_exit closes to wait for a dictation being finished.
        AppDictationPorts ports(app, shared, recorder, desktop);
        ChannelGestureSource gestures(std::move(*rx));
        dictation::run_dictation(
            gestures, ports, [shared] { return is_lone_modifier(current_hotkey(*shared)); }, system_clock(),
            &shared->dictation_gate);
      }))
    fatal("spawn dictation thread");

  // 14. The dictation key.
  const auto text = shared->settings.with([](const Settings& s) { return s.hotkey; });
  // Stays in force when no key is stored or the stored text does not parse.
  Hotkey key = Hotkey::default_key();
  if (text)
    if (auto parsed = parse_hotkey(*text)) key = *parsed;
  log_line("talvex: hotkey " + hotkey_to_string(key));

  // 15. talvex-x11grab and talvex-hotkey.
  HotkeyMessageHooks hooks;
  hooks.dictation_tx = dictation_tx;
  hooks.app = &app;
  // The handler is made before the listener exists, so it looks in the slot at each call. The slot
  // is filled only after the threads have started, and an event in between finds it not yet set.
  hooks.listener = [shared] { return shared->listener_slot.get(); };
  hooks.transcribing = [shared] { return shared->phase.get() == Phase::Transcribing; };
  hooks.play_error_cue = [shared] { play_cue_from_settings(*shared, Cue::Error); };
  hooks.ui_lang = [shared] { return current_ui_lang(*shared); };
  hooks.ui_text = [](UiLang l, std::string_view k) { return ui_text(l, k); };
  auto listener = start_hotkey_threads(key, make_hotkey_message_handler(std::move(hooks)));
  shared->listener_slot.set(std::move(listener));

  // 16.
  refresh_tray(app, *shared);

  // The built-in term set takes tens of milliseconds to build; building it now keeps that off the
  // first dictation's way from release to paste (a dictation that comes first waits for this build).
  spawn_thread("", [] { (void)shared_term_set(); });
  return {};
}

}  // namespace talvex
