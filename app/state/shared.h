#pragma once
// The one application state of the process. Built once at start, reference-counted, never moved or
// replaced; every member that changes after start-up has its own lock or is atomic, and users lock
// one member at a time.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/account/account_env.h"
#include "app/audio/sound.h"
#include "core/diag/error_counts.h"
#include "core/diag/report_context.h"
#include "core/dictation/dictation_gate.h"
#include "core/history/entry.h"
#include "core/runtime/app_handle.h"
#include "core/runtime/clock.h"
#include "core/runtime/guarded.h"
#include "core/settings/settings.h"
#include "core/state/app_types.h"
#include "core/update/updater.h"

namespace talvex {

class Recognizer;
class HotkeyListener;
struct TrayHandles;

// The cached access token and, behind it, the lock that serialises refreshes (taken first).
struct TokenCache {
  std::mutex refresh_mu;
  Guarded<std::optional<std::pair<std::string, Instant>>> token;
  // Under refresh_mu: changes whenever a sign-in is stored or removed (a refresh's rotation keeps it),
  // so work that waited on the network can tell whether its sign-in is still the stored one.
  std::uint64_t sign_in = 0;
};

// Set once, then only read.
template <class T>
class SetOnce {
 public:
  // False when a value was there already (the new one is dropped).
  bool set(std::shared_ptr<T> v) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(v);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

struct SharedInit {
  ReportContext report_context;
  std::filesystem::path reports_dir;
  ErrorCounts error_counts;
  std::filesystem::path recordings_dir;
  Settings settings;
  Sender<SoundRequest> sound_tx;
};

struct Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(SharedInit init)
      : report_context(std::move(init.report_context)),
        reports_dir(init.reports_dir),
        error_counts(init.reports_dir, std::move(init.error_counts)),
        recordings_dir(std::move(init.recordings_dir)),
        settings(std::move(init.settings)) {
    sound_tx = std::move(init.sound_tx);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const ReportContext report_context;
  const std::filesystem::path reports_dir;
  ErrorCounter error_counts;
  Guarded<std::optional<DiagNote>> diag_note;
  Guarded<std::optional<ProblemNote>> problem_note;
  std::atomic<bool> diag_sending{false};
  std::atomic<bool> problem_open{false};
  std::atomic<bool> problem_sending{false};
  Sender<SoundRequest> sound_tx;
  const std::filesystem::path recordings_dir;
  Guarded<Settings> settings;
  mutable std::shared_mutex recognizer_mu;
  std::shared_ptr<Recognizer> recognizer;  // under recognizer_mu
  Guarded<Phase> phase{Phase::Loading};
  Guarded<ModelStatus> model;
  // Cleared when a model download starts; a set flag stops it.
  std::atomic<bool> download_cancel{false};
  Guarded<std::optional<std::string>> last_text;
  Guarded<std::optional<std::string>> last_entry_id;
  Guarded<std::optional<PendingDelete>> pending_delete;
  Guarded<std::optional<std::string>> last_error;
  Guarded<std::shared_ptr<TrayHandles>> tray;  // main thread only
  TokenCache token_cache;
  AccountEnv account_env;  // set before any thread starts, then only read
  // The live partial text of a cloud dictation, with the number of the dictation it belongs to; a
  // text of an ended dictation is refused.
  struct PartialText {
    std::uint64_t dictation = 0;
    std::optional<std::string> text;
  };
  Guarded<PartialText> partial;
  Guarded<std::optional<Instant>> esc_hint;
  Guarded<std::vector<Entry>> recovered;
  SetOnce<HotkeyListener> listener_slot;
  std::atomic<std::uint64_t> google_cancel{0};
  Guarded<std::shared_ptr<void>> google_pending;
  Guarded<std::optional<UpdateProgress>> update_progress;
  Guarded<std::optional<PendingUpdate>> pending_update;
  std::atomic<bool> install_running{false};
  std::atomic<bool> limit_warn{false};
  // The dictation thread's actions run inside it; the final exit closes it (see app_exit.h).
  dictation::DictationGate dictation_gate;

  std::shared_ptr<Recognizer> current_recognizer() const {
    std::shared_lock lock(recognizer_mu);
    return recognizer;
  }
  void set_recognizer(std::shared_ptr<Recognizer> r) {
    std::unique_lock lock(recognizer_mu);
    recognizer = std::move(r);
  }
};

// Stores the phase, then refreshes tray and status.
void set_phase(AppHandle& app, Shared& shared, Phase phase);
// The phase to return to when no dictation runs.
Phase engine_readiness(const Shared& shared);
// The settings' value when set (0 included); otherwise half the processors, at most 4, at least 1.
std::uint64_t recognition_threads(const Shared& shared);
std::uint64_t recognition_threads_for(std::optional<std::uint64_t> setting, unsigned processors);
// Plays a cue of the settings' sound set.
void play_cue_from_settings(const Shared& shared, Cue cue);
// True while nothing is being dictated.
bool dictation_idle(const Shared& shared);

}  // namespace talvex
