#include "core/dictation/dictation_session.h"

#include <cmath>
#include <cstdio>

#include "core/runtime/utf8.h"

namespace talvex::dictation {

std::string MicFault::debug_form() const { return stalled ? "Stalled" : "Error(\"" + error + "\")"; }

std::string cloud_failure_text(DictationPorts& ports, const CloudError& e) {
  return cloud_failure_key(e, [&](const std::string& key) { return ports.ui_text(key); });
}

std::string cloud_error_kind(const CloudError& e) {
  if (e.network) return e.text == "cloud timed out" ? "cloud:timeout" : "cloud:network";
  return "cloud:" + e.code;
}

namespace {

double round1(double s) { return std::round(s * 10.0) / 10.0; }

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size())
    text.replace(pos, what.size(), with);
  return text;
}

}  // namespace

double DictationSession::elapsed_s() const {
  if (!active_) return 0.0;
  auto d = clock_.now() - active_->started_at;
  if (d.count() < 0) return 0.0;
  return std::chrono::duration<double>(d).count();
}

void DictationSession::stop_engines() {
  if (!active_) return;
  if (active_->cloud) {
    active_->cloud->stop->store(true);
    active_->cloud.reset();
  }
  if (active_->local) {
    active_->local->stop();
    active_->local.reset();
  }
}

void DictationSession::end_to_idle() {
  ports_.write_kept_entries();
  ports_.prune_released_modifiers();
  ports_.set_idle_phase(ports_.engine_readiness());
  active_.reset();
}

bool DictationSession::start(bool hands_free) {
  const EngineChoice engine = ports_.choose_engine();
  if (engine == EngineChoice::None) {
    if (ports_.phase_is_no_model()) ports_.open_window();
    return false;
  }
  ports_.log(engine == EngineChoice::Cloud ? "talvex: engine cloud" : "talvex: engine local");
  ports_.swap_limit_warn(false);
  active_.emplace();

  std::optional<Sender<SampleChunk>> to_recognizer;
  std::optional<Receiver<SampleChunk>> cloud_audio;
  if (engine == EngineChoice::Cloud) {
    auto [tx, rx] = make_channel<SampleChunk>();
    to_recognizer = std::move(tx);
    cloud_audio = std::move(rx);
  } else if (ports_.has_recognizer()) {
    auto [tx, rx] = make_channel<SampleChunk>();
    active_->local = ports_.spawn_local_worker(std::move(rx));
    if (active_->local) to_recognizer = std::move(tx);
  }

  ports_.play_cue(Cue::Start);

  if (ports_.is_password_window() == PasswordAnswer::Yes) {
    ports_.log("talvex: password field: not kept in the history");
    active_->password_at_start = true;
    // A spoken password is never recognised nor sent anywhere: the engines stop before any audio,
    // and the cloud is not even asked for a token or a connection.
    stop_engines();
    to_recognizer.reset();
    cloud_audio.reset();
  } else if (auto entry = ports_.create_recording()) {
    active_->entry = std::move(*entry);
  } else {
    ports_.log("talvex: history folder not writable: " + ports_.history_folder());
  }
  // Started only now, once the focus is known not to be a password prompt; the recorder has sent
  // nothing yet, so no audio is lost.
  if (cloud_audio) active_->cloud = ports_.start_cloud_job(std::move(*cloud_audio), ports_.ui_is_russian() ? "ru" : "en");

  auto started = ports_.recorder_start(std::move(to_recognizer), ports_.quiet_start_seconds(),
                                       active_->entry.has_value());
  if (!started) {
    const std::string why = started.error().full();
    ports_.log("talvex: microphone did not open: " + why);
    if (active_->entry) ports_.delete_entry_files(active_->entry->id);
    ports_.play_cue(Cue::Error);
    ports_.set_last_error(ports_.is_mic_denied(started.error())
                              ? ports_.ui_text("mic_denied")
                              : replace_all(ports_.ui_text("mic_open_failed"), "{error}", why));
    stop_engines();
    active_.reset();
    ports_.refresh_tray();
    ports_.open_window();
    return false;
  }
  active_->started_at = clock_.now();
  ports_.set_active_phase(hands_free ? ActivePhase::HandsFree : ActivePhase::Recording);
  active_->held_misses = 0;
  hands_free_ = hands_free;
  return true;
}

CheckResult DictationSession::periodic_checks(bool in_held) {
  CheckResult r;
  const bool recording = active_.has_value();

  if (recording) {
    if (auto fault = ports_.mic_watchdog()) {
      ports_.log("talvex: microphone failed during the recording: " + fault->debug_form());
      active_->stream_fault = *fault;
      r = {CheckAction::Finish, true};
    }
  }
  if (recording && r.action == CheckAction::None) {
    auto elapsed = clock_.now() - active_->started_at;
    if (elapsed >= kLimit) {
      ports_.log("talvex: dictation limit 600 s reached, finishing");
      r = {CheckAction::Finish, true};
      active_->held_misses = 0;
    } else if (elapsed >= kLimitWarn) {
      if (!ports_.swap_limit_warn(true)) {
        ports_.log("talvex: one minute of the dictation limit left");
        ports_.refresh_tray();
      }
    }
  }
  if (recording) {
    if (!in_held) {
      active_->held_misses = 0;
    } else if (r.action == CheckAction::None && !hands_free_) {
      switch (ports_.key_still_held()) {
        case KeyHeld::NotHeld:
          if (++active_->held_misses >= kHeldMissesToFinish) {
            ports_.log("talvex: hotkey no longer physically held, finishing");
            r = {CheckAction::Finish, true};
            ports_.reset_listener_match();
            active_->held_misses = 0;
          }
          break;
        default:
          active_->held_misses = 0;
      }
    }
  }
  if (auto hint = ports_.esc_hint(); hint && clock_.now() - *hint > kEscHintLife) {
    ports_.set_esc_hint(std::nullopt);
    ports_.log("talvex: esc hint expired, still recording");
    ports_.refresh_tray();
  }
  if (recording && active_->cloud) {
    std::optional<CloudError> err;
    {
      std::lock_guard lock(*active_->cloud->error_mu);
      err = *active_->cloud->error_slot;
    }
    if (err && !err->network && err->code == "in_use") {
      ports_.log("talvex: cloud in use elsewhere, recording stopped");
      active_->cloud.reset();
      if (active_->local) {
        active_->local->stop();
        active_->local.reset();
      }
      ports_.recorder_abort();
      if (active_->entry) ports_.delete_entry_files(active_->entry->id);
      ports_.write_kept_entries();
      ports_.count_error(cloud_error_kind(*err));
      ports_.play_cue(Cue::Error);
      ports_.clear_partial();
      ports_.set_last_error(cloud_failure_text(ports_, *err));
      ports_.set_idle_phase(ports_.engine_readiness());
      ports_.open_window();
      active_.reset();
      return {CheckAction::None, true};
    }
  }
  if (recording && r.action == CheckAction::None && hands_free_) {
    SpeechSnapshot snap = ports_.recorder_snapshot();
    const std::uint64_t quiet = snap.consumed > snap.last_speech_end ? snap.consumed - snap.last_speech_end : 0;
    const double silence = static_cast<double>(quiet) / kSampleRate;
    if (silence >= kHandsFreeSilenceS) {
      ports_.log("talvex: hands-free: " + std::to_string(static_cast<long long>(std::llround(silence))) +
                 " s without speech, stopping");
      if (snap.speech_seen) {
        r = {CheckAction::Finish, true};
      } else {
        ports_.set_last_error(ports_.ui_text("handsfree_silence"));
        r = {CheckAction::Cancel, true};
      }
    }
  }
  return r;
}

void DictationSession::hands_free() {
  hands_free_ = true;
  ports_.set_active_phase(ActivePhase::HandsFree);
}

void DictationSession::esc_warning() {
  ports_.set_esc_hint(clock_.now());
  ports_.refresh_tray();
}

void DictationSession::drop_recording() {
  stop_engines();
  ports_.recorder_abort();
}

void DictationSession::end_dropped() {
  ports_.write_kept_entries();
  ports_.clear_partial();
  ports_.set_idle_phase(ports_.engine_readiness());
  active_.reset();
}

void DictationSession::discard() {
  drop_recording();
  if (active_ && active_->entry) {
    ports_.delete_entry_files(active_->entry->id);
    ports_.emit_history_changed();
  }
  ports_.log("talvex: chord right after the start: discarded");
  end_dropped();
}

void DictationSession::cancel() {
  drop_recording();
  if (active_ && active_->entry) {
    const double elapsed = elapsed_s();
    Entry& entry = *active_->entry;
    if (elapsed < kShortestKeptS) {
      ports_.delete_entry_files(entry.id);
    } else {
      ports_.remove_recording_file(entry.id);
      entry.status = EntryStatus::Cancelled;
      entry.duration_s = round1(elapsed);
      entry.text.reset();
      entry.error.reset();
      ports_.save_entry(entry);
    }
    ports_.emit_history_changed();
  }
  ports_.log("talvex: cancelled: not recognised, not saved");
  ports_.play_cue(Cue::Error);
  end_dropped();
}

void DictationSession::finish() {
  if (!active_) active_.emplace();  // nothing started: the stop still answers at once
  StopResult stop = ports_.recorder_stop();
  std::optional<MicFault> trouble = active_->stream_fault ? active_->stream_fault : stop.fault;
  ports_.swap_limit_warn(false);

  std::optional<Entry>& entry = active_->entry;
  if (entry && stop.has_file) {
    ports_.finalize_recording(entry->id);
    entry->duration_s = static_cast<double>(stop.samples_written) / kSampleRate;
    ports_.save_entry(*entry);
  }

  ports_.play_cue(Cue::Stop);

  if (active_->password_at_start || ports_.is_password_window() == PasswordAnswer::Yes) {
    stop_engines();
    if (entry) {
      ports_.delete_entry_files(entry->id);
      ports_.emit_history_changed();
    }
    ports_.log("talvex: password field: not pasted, not saved");
    ports_.play_cue(Cue::Error);
    ports_.clear_partial();
    ports_.set_last_error(ports_.ui_text("password_field"));
    end_to_idle();
    return;
  }

  // The recorder kept the file and the samples: keep what reached the disk rather than losing the
  // dictation, and say honestly that nothing was recognised.
  if (stop.timed_out) {
    stop_engines();
    const std::string notice = ports_.ui_text("mic_stopped_nothing");
    if (entry) {
      const std::uint64_t on_disk = ports_.salvage_recording(entry->id);
      if (on_disk > 0) entry->duration_s = static_cast<double>(on_disk) / kSampleRate;
      entry->status = EntryStatus::Failed;
      entry->error = notice;
      ports_.save_entry(*entry);
      ports_.emit_history_changed();
    }
    ports_.play_cue(Cue::Error);
    ports_.clear_partial();
    ports_.set_last_error(notice);
    end_to_idle();
    ports_.open_window();
    return;
  }

  const double duration = static_cast<double>(stop.samples.size()) / kSampleRate;
  if (duration >= kSilentCheckMinS && stop.peak < kSilentPeak) {
    const std::string notice = ports_.ui_text(trouble ? "mic_stopped_nothing" : "mic_no_signal");
    char peak[64];
    std::snprintf(peak, sizeof peak, "%.6f", static_cast<double>(stop.peak));
    ports_.log(std::string("talvex: microphone gave no signal (peak ") + peak + "), not recognised");
    stop_engines();
    if (entry) {
      entry->status = EntryStatus::Failed;
      entry->error = notice;
      ports_.save_entry(*entry);
      ports_.emit_history_changed();
    }
    ports_.play_cue(Cue::Error);
    ports_.clear_partial();
    ports_.set_last_error(notice);
    end_to_idle();
    ports_.open_window();
    return;
  }

  ports_.set_active_phase(ActivePhase::Transcribing);
  std::optional<CloudJobHandle> cloud = std::move(active_->cloud);
  std::unique_ptr<LocalWorkerHandle> local = std::move(active_->local);
  active_->cloud.reset();

  Outcome outcome = Outcome::Nothing;
  std::optional<Error> failure;
  std::string cleaned;
  bool recognised_text = false;

  auto fall_back_locally = [&](const std::vector<float>& samples) -> Result<std::string> {
    return ports_.transcribe_local(samples);
  };

  if (duration < kShortestKeptS) {
    if (cloud) cloud->stop->store(true);
    if (local) local->stop();
    outcome = Outcome::Nothing;
  } else {
    ports_.set_last_error(std::nullopt);
    Result<std::string> text = fail("model not loaded");
    if (!cloud && local) {
      const auto waited_from = clock_.now();
      text = local->join();
      if (text) {
        const double waited = std::chrono::duration<double>(clock_.now() - waited_from).count();
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.2f", waited);
        ports_.log(std::string("talvex: local text ") + secs + " s after the release");
      }
    } else if (!cloud) {
      text = ports_.has_recognizer() ? ports_.transcribe_local(stop.samples) : fail("model not loaded");
    } else {
      auto got = cloud->result.recv_until(std::chrono::steady_clock::now() + kCloudResultWait);
      std::optional<CloudError> err;
      if (!got) {
        err = CloudError::net("cloud timed out");
      } else if (!*got) {
        err = got->error();
      } else {
        if (got->value().error) {
          const CloudError& met = *got->value().error;
          ports_.count_error(cloud_error_kind(met));
          ports_.set_last_error(cloud_failure_text(ports_, met));
          ports_.start_account_refresh();
        }
        text = got->value().text;
      }
      if (err) {
        const CloudError& e = *err;
        ports_.log("talvex: cloud failed (" + describe_cloud_error(e) + "), falling back to the local engine");
        ports_.count_error(cloud_error_kind(e));
        if (!e.network && e.code == "auth") ports_.drop_access_token();
        const bool transient = e.network || e.code == "server" || e.code == "busy";
        bool fallback = true;
        if (!transient) {
          ports_.set_last_error(cloud_failure_text(ports_, e));
          ports_.start_account_refresh();
          if (e.code == "in_use") {
            fallback = false;
            text = fail(cloud_failure_text(ports_, e));
          }
        }
        if (fallback) {
          if (ports_.has_recognizer()) {
            text = fall_back_locally(stop.samples);
          } else {
            text = fail(transient ? ports_.ui_text("cloud_offline_no_model") : cloud_failure_text(ports_, e));
          }
        }
      }
    }

    if (!text) {
      outcome = Outcome::Failed;
      failure = text.error();
    } else {
      cleaned = ports_.postprocess(*text);
      recognised_text = true;
      if (cleaned.empty()) {
        outcome = Outcome::Empty;
      } else if (auto pasted = ports_.paste_text(cleaned)) {
        ports_.count_error(pasted->code);
        outcome = Outcome::Failed;
        failure = Error(pasted->msg);
      } else {
        outcome = Outcome::Text;
      }
    }
  }

  ports_.clear_partial();
  if (entry) {
    if (duration < kShortestKeptS) {
      ports_.delete_entry_files(entry->id);
    } else if (recognised_text) {
      entry->status = EntryStatus::Ok;
      entry->text = cleaned;
      entry->error.reset();
      ports_.save_entry(*entry);
    } else {
      entry->status = EntryStatus::Failed;
      entry->error = failure ? failure->full() : std::string();
      ports_.save_entry(*entry);
    }
    ports_.emit_history_changed();
  }
  if (outcome == Outcome::Failed) {
    ports_.log("talvex: dictation failed: " + failure->full());
    ports_.play_cue(Cue::Error);
    ports_.set_last_error(failure->full());
  } else if (outcome == Outcome::Text) {
    ports_.log("talvex: pasted " + std::to_string(utf8_char_count(cleaned)) + " chars");
    ports_.set_last_text(cleaned, entry ? std::optional<std::string>(entry->id) : std::nullopt);
  }
  if (trouble) {
    ports_.play_cue(Cue::Error);
    ports_.set_last_error(ports_.ui_text("mic_stopped"));
    ports_.open_window();
  }
  end_to_idle();
}

}  // namespace talvex::dictation
