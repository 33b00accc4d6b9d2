/*
 * Connects the dictation logic to the application's shared state, recorder, history folder,
 * recognizers and desktop hooks, converting phases, cues and microphone faults between the two
 * sides. A recording kept on disk passes through create_recording, which holds its WAV writer
 * ready, then recorder_start, which hands the writer to the recorder, then recorder_stop, which
 * takes it back and closes it. Live audio reaches a local worker or a cloud job through a chunk
 * receiver, while transcribe_local decodes a whole recording at once. Calls written with talvex::
 * reach free functions that the members of the same name would otherwise hide.
 */
#include "app/dictation/app_dictation_ports.h"

#include "app/account/account_session.h"
#include "app/cloud/cloud_stream_job.h"
#include "app/recognition/local_worker.h"
#include "app/status/status.h"
#include "app/x11/x11_keys.h"
#include "config/cloud_endpoint.h"
#include "core/audio/cue.h"
#include "core/audio/cue_lengths.h"
#include "core/audio/wav_file.h"
#include "core/history/history_store.h"
#include "core/hotkey/hotkey_listener.h"
#include "core/log/applog.h"
#include "core/recognition/local_frontend.h"
#include "core/recognition/recognizer.h"
#include "core/runtime/thread.h"
#include "core/runtime/utf8.h"
#include "core/strings/ui_strings.h"
#include "core/text/postprocess.h"

namespace talvex {

using namespace dictation;

namespace {

// Owns one running local worker. join() moves the worker out, so it may be called once, and stop()
// must come before it.
class LiveLocalWorker final : public LocalWorkerHandle {
 public:
  explicit LiveLocalWorker(LocalWorker w) : worker_(std::move(w)) {}
  void stop() override { worker_.stop->store(true); }
  Result<std::string> join() override { return join_local_worker(std::move(worker_)); }

 private:
  LocalWorker worker_;
};

// Phases of an active dictation have no idle counterpart and fall to NoModel along with the real
// NoModel.
IdlePhase to_idle(Phase p) {
  switch (p) {
    case Phase::Ready: return IdlePhase::Ready;
    case Phase::Downloading: return IdlePhase::Downloading;
    case Phase::Loading: return IdlePhase::Loading;
    default: return IdlePhase::NoModel;
  }
}

Phase from_idle(IdlePhase p) {
  switch (p) {
    case IdlePhase::Ready: return Phase::Ready;
    case IdlePhase::Downloading: return Phase::Downloading;
    case IdlePhase::Loading: return Phase::Loading;
    case IdlePhase::NoModel: return Phase::NoModel;
  }
  // Reached only if p holds a value outside the enumerators, since the switch covers them all.
  return Phase::NoModel;
}

}  // namespace

// The cloud wins whenever it is usable, even with a local model ready. The local engine needs the
// Ready phase exactly, so a model still loading gives None.
EngineChoice AppDictationPorts::choose_engine() {
  if (cloud_usable(*shared_)) return EngineChoice::Cloud;
  return shared_->phase.get() == Phase::Ready ? EngineChoice::Local : EngineChoice::None;
}

bool AppDictationPorts::phase_is_no_model() { return shared_->phase.get() == Phase::NoModel; }

void AppDictationPorts::set_active_phase(ActivePhase p) {
  set_phase(app_, *shared_,
            p == ActivePhase::Recording ? Phase::Recording : p == ActivePhase::HandsFree ? Phase::HandsFree : Phase::Transcribing);
}

IdlePhase AppDictationPorts::engine_readiness() { return to_idle(talvex::engine_readiness(*shared_)); }
void AppDictationPorts::set_idle_phase(IdlePhase p) { set_phase(app_, *shared_, from_idle(p)); }
std::optional<std::string> AppDictationPorts::last_error() { return shared_->last_error.get(); }
void AppDictationPorts::set_last_error(std::optional<std::string> text) { shared_->last_error.set(std::move(text)); }

void AppDictationPorts::set_last_text(std::string text, std::optional<std::string> entry_id) {
  shared_->last_text.set(std::move(text));
  shared_->last_entry_id.set(std::move(entry_id));
}

void AppDictationPorts::clear_partial() { clear_partial_text(*shared_); }
void AppDictationPorts::set_esc_hint(std::optional<Instant> at) { shared_->esc_hint.set(at); }
std::optional<Instant> AppDictationPorts::esc_hint() { return shared_->esc_hint.get(); }
// Returns the value from before the swap, which lets a caller see whether the warning was already
// set.
bool AppDictationPorts::swap_limit_warn(bool v) { return shared_->limit_warn.exchange(v); }
bool AppDictationPorts::ui_is_russian() { return current_ui_lang(*shared_) == UiLang::Ru; }
std::string AppDictationPorts::ui_text(const std::string& key) { return talvex::ui_text(current_ui_lang(*shared_), key); }

// How long the start of a recording counts as quiet: the length of the start cue plus 0.120 s. A
// cue with half as many samples as kCueClipRate gives 0.5 + 0.120 = 0.62 s; with sounds off there
// is no cue and the result is 0.
double AppDictationPorts::quiet_start_seconds() {
  const SoundSet set = shared_->settings.with([](const Settings& s) { return s.sound_set; });
  if (set == SoundSet::Off) return 0.0;
  return static_cast<double>(start_cue_samples(set)) / kCueClipRate + 0.120;
}

void AppDictationPorts::refresh_tray() { talvex::refresh_tray(app_, *shared_); }
void AppDictationPorts::open_window() { app_.show_window(); }
void AppDictationPorts::count_error(const std::string& kind) { shared_->error_counts.count_error(kind); }

void AppDictationPorts::drop_access_token() { talvex::drop_access_token(*shared_); }
void AppDictationPorts::start_account_refresh() {
  auto shared = shared_;
  AppHandle& app = app_;
  // The worker gets its own shared pointer to the state, but only a reference to app, which must
  // outlive it. A thread that cannot start is logged and otherwise ignored.
  if (!try_spawn_thread("", [&app, shared] { account_refresh_once(app, shared); }))
    log_line("talvex: account refresh: failed to spawn thread");
}

void AppDictationPorts::log(const std::string& line) { log_line(line); }

void AppDictationPorts::play_cue(dictation::Cue cue) {
  // The cue is converted by number, so both Cue enums must keep the same values for the same cues;
  // reordering one alone would play the wrong sound.
  play_cue_from_settings(*shared_, static_cast<talvex::Cue>(static_cast<int>(cue)));
}

bool AppDictationPorts::has_recognizer() { return shared_->current_recognizer() != nullptr; }

// Returns null when no recognizer is loaded, and the receiver is then destroyed with the
// parameter. The recognizer is fetched once and handed on, so an earlier has_recognizer() answer
// does not have to hold still.
std::unique_ptr<LocalWorkerHandle> AppDictationPorts::spawn_local_worker(Receiver<SampleChunk> chunks) {
  auto recognizer = shared_->current_recognizer();
  if (!recognizer) return nullptr;
  return std::make_unique<LiveLocalWorker>(talvex::spawn_local_worker(std::move(recognizer), std::move(chunks)));
}

Result<std::string> AppDictationPorts::transcribe_local(const std::vector<float>& samples) {
  auto recognizer = shared_->current_recognizer();
  if (!recognizer) return fail("model not loaded");
  // Segment by segment, as the live worker decodes, so a fallback reads the recording as it would have.
  return talvex::transcribe_local(std::move(recognizer), samples);
}

// The job gets a function for the access token rather than a token, and that function holds its
// own shared pointer to the state, so it stays valid after this call returns.
CloudJobHandle AppDictationPorts::start_cloud_job(Receiver<SampleChunk> chunks, const std::string& lang) {
  std::shared_ptr<Shared> shared = shared_;
  const CloudEndpoint& endpoint = cloud_endpoint();
  return start_cloud_stream_job(std::move(chunks), lang, [shared] { return cloud_access_token(*shared); },
                                partial_sink_for_dictation(app_, shared_), cloud_stream_url(endpoint),
                                CloudLink{endpoint.roots_pem});
}

Result<void> AppDictationPorts::recorder_start(std::optional<Sender<SampleChunk>> chunks, double quiet_start_s,
                                               bool with_file) {
  WavWriter wav;
  // The writer left by create_recording serves one start at most. It is forgotten even when this
  // start wants no file, so a later recording cannot write into an earlier one's file.
  if (with_file && pending_wav_) wav = *pending_wav_;
  pending_wav_.reset();
  // Remembered for recorder_stop, which needs it to tell a file that did not come back from a
  // recording that had none.
  started_with_file_ = wav.fd >= 0;
  return talvex::recorder_start(recorder_, std::move(chunks),
                                quiet_start_duration(quiet_start_s), wav);
}

StopResult AppDictationPorts::recorder_stop() {
  RecordingResult r = talvex::recorder_stop(recorder_);
  StopResult out;
  // Taking the writer out of the result makes this function responsible for closing it. The file
  // flag and sample count are read while it is still open.
  WavWriter wav = r.wav.take();
  out.has_file = wav.fd >= 0;
  out.samples_written = wav.samples_written;
  close_wav_writer(wav);
  out.peak = r.peak;
  if (r.fault) {
    // A stall is marked by the flag alone and has no text; a stream error carries its message with
    // the flag off.
    if (std::holds_alternative<StreamStalled>(*r.fault))
      out.fault = MicFault{true, {}};
    else
      out.fault = MicFault{false, std::get<StreamError>(*r.fault).text};
  }
  // A stop that was not answered in time leaves the file with the recorder: nothing came back.
  out.timed_out = started_with_file_ && !out.has_file && r.samples.empty() && out.fault && out.fault->stalled;
  // Moved only after the timeout test, which reads r.samples: a vector already moved from would
  // look empty and could turn a stall with audio into a timeout.
  out.samples = std::move(r.samples);
  started_with_file_ = false;
  return out;
}

void AppDictationPorts::recorder_abort() {
  started_with_file_ = false;
  talvex::recorder_abort(recorder_);
}

// Empty while the monitor reports no fault; otherwise converted in the same way as in
// recorder_stop.
std::optional<MicFault> AppDictationPorts::mic_watchdog() {
  auto f = talvex::mic_watchdog(*recorder_.monitor);
  if (!f) return std::nullopt;
  if (std::holds_alternative<StreamStalled>(*f)) return MicFault{true, {}};
  return MicFault{false, std::get<StreamError>(*f).text};
}

SpeechSnapshot AppDictationPorts::recorder_snapshot() {
  VadState v = talvex::recorder_snapshot(recorder_);
  return {v.consumed, v.last_speech_end, v.speech_seen};
}

bool AppDictationPorts::is_mic_denied(const Error& e) { return talvex::is_mic_denied(e); }

Result<Entry> AppDictationPorts::create_recording() {
  auto files = create_recording_files(shared_->recordings_dir, clock_);
  if (!files) return std::unexpected(files.error());
  // The writer waits here for the next recorder_start, while the caller gets only the entry. If
  // creating the files failed, the pending writer is left as it was.
  pending_wav_ = files->wav;
  return std::move(files->entry);
}

// Linux paths can hold bytes that are not UTF-8, so this text is for display; file operations use
// recordings_dir itself.
std::string AppDictationPorts::history_folder() { return utf8_lossy(shared_->recordings_dir.string()); }

void AppDictationPorts::finalize_recording(const std::string& id) {
  (void)finalize_wav(shared_->recordings_dir / (id + ".wav"));
}

// Zero covers a file that could not be finalized as well as one with nothing in it.
std::uint64_t AppDictationPorts::salvage_recording(const std::string& id) {
  return finalize_wav(shared_->recordings_dir / (id + ".wav")).value_or(0);
}

void AppDictationPorts::remove_recording_file(const std::string& id) {
  std::error_code ec;
  // An invalid id removes nothing, because it would otherwise become part of a path. The
  // error_code form keeps a missing file from throwing.
  if (entry_id_is_valid(id)) std::filesystem::remove(shared_->recordings_dir / (id + ".wav"), ec);
}

void AppDictationPorts::save_entry(const Entry& entry) { save_history_entry(shared_->recordings_dir, entry); }
void AppDictationPorts::write_kept_entries() { write_kept_history_entries(shared_->recordings_dir); }

void AppDictationPorts::delete_entry_files(const std::string& id) { talvex::delete_entry_files(shared_->recordings_dir, id); }
void AppDictationPorts::emit_history_changed() { talvex::emit_history_changed(app_); }

PasswordAnswer AppDictationPorts::is_password_window() {
  // A desktop without this check answers Unknown, which leaves the decision to the caller.
  return desktop_.is_password_window ? desktop_.is_password_window() : PasswordAnswer::Unknown;
}

// Gives a firm answer only when a listener exists, the session is not Wayland and the keymap can
// be read. Under Wayland the X keymap need not show keys pressed in native windows, so it is not
// consulted.
KeyHeld AppDictationPorts::key_still_held() {
  auto listener = shared_->listener_slot.get();
  if (!listener) return KeyHeld::Unknown;
  if (is_wayland_session()) return KeyHeld::Unknown;
  auto km = listener->query_keymap();
  if (!km) return KeyHeld::Unknown;
  switch (keymap_holds_hotkey(listener->hotkey(), *km)) {
    case HeldState::NotHeld: return KeyHeld::NotHeld;
    case HeldState::Held: return KeyHeld::Held;
    case HeldState::Unsure: return KeyHeld::Unsure;
  }
  return KeyHeld::Unknown;
}

void AppDictationPorts::reset_listener_match() {
  // The slot is read once into a local pointer, so the listener tested is the one called, even if
  // the slot changes in between.
  if (auto listener = shared_->listener_slot.get()) listener->reset_match();
}

void AppDictationPorts::prune_released_modifiers() {
  if (auto listener = shared_->listener_slot.get()) listener->prune_released_modifiers();
}

std::string AppDictationPorts::postprocess(const std::string& text) { return postprocess_text(text, {}, true); }

std::optional<PasteFailure> AppDictationPorts::paste_text(const std::string& text) {
  // Without a paste hook the text goes nowhere, and the caller is told through a failure of the
  // same type the hook itself returns.
  if (!desktop_.paste_text) return PasteFailure{"paste:input", "paste thread gone"};
  return desktop_.paste_text(text);
}

}  // namespace talvex
