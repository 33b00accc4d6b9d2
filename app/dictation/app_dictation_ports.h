/*
 * An adapter between the dictation core, which sees only the DictationPorts interface, and the
 * running application. Each override is a call the core makes when it needs an engine, the
 * recorder, the history, the interface or the desktop. The object carries state from one call to
 * the next: a recording file waits in it until the recorder starts, so preparing the file has to
 * come before recorder_start. What the rest of the program must also see lives in Shared instead.
 */
#pragma once
// The dictation's ports wired to the real workers and the shared state.
#include <functional>
#include <memory>

#include "app/audio/recorder.h"
#include "app/audio/sound.h"
#include "app/state/shared.h"
#include "core/dictation/dictation_ports.h"

namespace talvex {

// Desktop actions passed in as functions, so the adapter does not depend on how they are done.
// Both must be set, since calling an empty std::function throws std::bad_function_call. An empty
// result of paste_text means success: the optional carries the failure, not the answer.
struct DictationDesktop {
  // The focused window is a password prompt: Yes, No or Unknown.
  std::function<dictation::PasswordAnswer()> is_password_window;
  // Pastes the text and waits for the paste worker's answer; a failure with its error kind.
  std::function<std::optional<dictation::PasteFailure>(const std::string&)> paste_text;
};

// Final, and built from parts it partly owns: recorder and desktop functions are moved in, the
// shared state is co-owned, while application handle and clock are only referenced.
class AppDictationPorts final : public dictation::DictationPorts {
 public:
  // clock: the wall time that names and dates each new history entry.
  AppDictationPorts(AppHandle& app, std::shared_ptr<Shared> shared, Recorder recorder, DictationDesktop desktop,
                    Clock& clock = system_clock())
      : app_(app),
        shared_(std::move(shared)),
        recorder_(std::move(recorder)),
        desktop_(std::move(desktop)),
        clock_(clock) {}

  dictation::EngineChoice choose_engine() override;
  bool phase_is_no_model() override;
  void set_active_phase(dictation::ActivePhase p) override;
  dictation::IdlePhase engine_readiness() override;
  void set_idle_phase(dictation::IdlePhase p) override;
  std::optional<std::string> last_error() override;
  void set_last_error(std::optional<std::string> text) override;
  void set_last_text(std::string text, std::optional<std::string> entry_id) override;
  void clear_partial() override;
  void set_esc_hint(std::optional<Instant> at) override;
  std::optional<Instant> esc_hint() override;
  bool swap_limit_warn(bool v) override;
  bool ui_is_russian() override;
  std::string ui_text(const std::string& key) override;
  double quiet_start_seconds() override;
  void refresh_tray() override;
  void open_window() override;
  void count_error(const std::string& kind) override;
  void drop_access_token() override;
  void start_account_refresh() override;
  void log(const std::string& line) override;
  void play_cue(dictation::Cue cue) override;

  bool has_recognizer() override;
  // The receiver is taken by value, so the worker becomes the consuming end of the chunks whose
  // sender goes to recorder_start.
  std::unique_ptr<dictation::LocalWorkerHandle> spawn_local_worker(Receiver<dictation::SampleChunk> chunks) override;
  Result<std::string> transcribe_local(const std::vector<float>& samples) override;
  dictation::CloudJobHandle start_cloud_job(Receiver<dictation::SampleChunk> chunks, const std::string& lang) override;

  // Without a sender in chunks there is no channel to stream samples into; with_file is a separate
  // choice, so streaming and file recording do not imply each other.
  Result<void> recorder_start(std::optional<Sender<dictation::SampleChunk>> chunks, double quiet_start_s,
                              bool with_file) override;
  dictation::StopResult recorder_stop() override;
  void recorder_abort() override;
  std::optional<dictation::MicFault> mic_watchdog() override;
  dictation::SpeechSnapshot recorder_snapshot() override;
  bool is_mic_denied(const Error& e) override;

  Result<Entry> create_recording() override;
  std::string history_folder() override;
  void finalize_recording(const std::string& id) override;
  std::uint64_t salvage_recording(const std::string& id) override;
  void remove_recording_file(const std::string& id) override;
  void save_entry(const Entry& entry) override;
  void write_kept_entries() override;
  void delete_entry_files(const std::string& id) override;
  void emit_history_changed() override;

  dictation::PasswordAnswer is_password_window() override;
  dictation::KeyHeld key_still_held() override;
  void reset_listener_match() override;
  void prune_released_modifiers() override;
  std::string postprocess(const std::string& text) override;
  std::optional<dictation::PasteFailure> paste_text(const std::string& text) override;

 private:
  // A plain reference, as is clock_: both objects must outlive this one.
  AppHandle& app_;
  std::shared_ptr<Shared> shared_;
  Recorder recorder_;
  DictationDesktop desktop_;
  Clock& clock_;
  // The recording file of the dictation being started, handed to the recorder with its start.
  std::optional<WavWriter> pending_wav_;
  // False until a start says otherwise, so nothing is taken for a recorded file beforehand.
  bool started_with_file_ = false;
};

}  // namespace talvex
