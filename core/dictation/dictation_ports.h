#pragma once
// What a dictation needs of the rest of the application, as one seam: the recorder, the recognition
// engines, the history files, the paste worker, the password check, cues and the shared state. The
// application wires the real workers; tests drive the session with fakes and a manual clock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/cloud_error.h"
#include "core/history/entry.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/runtime/error.h"

namespace talvex::dictation {

using SampleChunk = std::vector<float>;

// The microphone's trouble as the recorder's watchdog sees it.
struct MicFault {
  bool stalled = true;  // false: a stream error with its text
  std::string error;
  // "Stalled", or Error("text").
  std::string debug_form() const;
};

struct StopResult {
  std::vector<float> samples;
  std::optional<MicFault> fault;
  bool has_file = false;             // the recording file came back from the recorder
  std::uint64_t samples_written = 0;  // samples appended to the recording file
  float peak = 0.0f;
  bool timed_out = false;             // the recorder did not answer the stop in time
};

struct SpeechSnapshot {
  std::uint64_t consumed = 0;
  std::uint64_t last_speech_end = 0;
  bool speech_seen = false;
};

enum class PasswordAnswer { Yes, No, Unknown };
enum class KeyHeld { Held, NotHeld, Unsure, Unknown /* no listener, Wayland or no key map */ };
enum class Cue { Start = 0, Stop = 1, Error = 2 };
enum class IdlePhase { Ready, Downloading, Loading, NoModel };
enum class ActivePhase { Recording, HandsFree, Transcribing };
enum class EngineChoice { Cloud, Local, None };

using ::talvex::CloudError;
using ::talvex::describe_cloud_error;
// The final text, with the error the stream met after it.
using ::talvex::CloudFinal;

// The running cloud stream of one dictation.
struct CloudJobHandle {
  Receiver<std::expected<CloudFinal, CloudError>> result;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> error_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<CloudError>> error_slot = std::make_shared<std::optional<CloudError>>();
};

// The live local recogniser of one dictation.
class LocalWorkerHandle {
 public:
  virtual ~LocalWorkerHandle() = default;
  // Tells the worker to decode nothing more; it is then left to end on its own.
  virtual void stop() = 0;
  // Waits for the worker's text.
  virtual Result<std::string> join() = 0;
};

struct PasteFailure {
  std::string code;  // error kind, e.g. "paste:clipboard"
  std::string msg;
};

class DictationPorts {
 public:
  virtual ~DictationPorts() = default;

  // Shared state.
  virtual EngineChoice choose_engine() = 0;  // from the settings, the account and the phase
  virtual bool phase_is_no_model() = 0;
  virtual void set_active_phase(ActivePhase p) = 0;
  virtual IdlePhase engine_readiness() = 0;
  virtual void set_idle_phase(IdlePhase p) = 0;
  virtual std::optional<std::string> last_error() = 0;
  virtual void set_last_error(std::optional<std::string> text) = 0;
  virtual void set_last_text(std::string text, std::optional<std::string> entry_id) = 0;
  virtual void clear_partial() = 0;
  virtual void set_esc_hint(std::optional<Instant> at) = 0;
  virtual std::optional<Instant> esc_hint() = 0;
  virtual bool swap_limit_warn(bool v) = 0;  // returns the old value
  virtual bool ui_is_russian() = 0;
  virtual std::string ui_text(const std::string& key) = 0;
  virtual double quiet_start_seconds() = 0;  // from the sound set
  virtual void refresh_tray() = 0;
  virtual void open_window() = 0;
  virtual void count_error(const std::string& kind) = 0;
  virtual void drop_access_token() = 0;
  virtual void start_account_refresh() = 0;
  virtual void log(const std::string& line) = 0;
  virtual void play_cue(Cue cue) = 0;

  // Engines.
  virtual bool has_recognizer() = 0;
  virtual std::unique_ptr<LocalWorkerHandle> spawn_local_worker(Receiver<SampleChunk> chunks) = 0;  // null without a recogniser
  virtual Result<std::string> transcribe_local(const std::vector<float>& samples) = 0;  // fails "model not loaded" without one
  virtual CloudJobHandle start_cloud_job(Receiver<SampleChunk> chunks, const std::string& lang) = 0;

  // Recorder.
  virtual Result<void> recorder_start(std::optional<Sender<SampleChunk>> chunks, double quiet_start_s, bool with_file) = 0;
  virtual StopResult recorder_stop() = 0;
  virtual void recorder_abort() = 0;
  virtual std::optional<MicFault> mic_watchdog() = 0;
  virtual SpeechSnapshot recorder_snapshot() = 0;
  virtual bool is_mic_denied(const Error& e) = 0;

  // History. create_recording makes the entry (status recording, saved) and its file; the recorder
  // gets the file with the next recorder_start. A failure means neither is there.
  virtual Result<Entry> create_recording() = 0;
  virtual std::string history_folder() = 0;
  // Completes the header from what was written; a failure is ignored.
  virtual void finalize_recording(const std::string& id) = 0;
  // Completes the header from the data on disk (the recorder kept the file); returns the samples found.
  virtual std::uint64_t salvage_recording(const std::string& id) = 0;
  virtual void remove_recording_file(const std::string& id) = 0;
  // Writes the entry's record as the dictation holds it. A record that cannot be written is kept
  // and written at the next chance; the dictation goes on either way.
  virtual void save_entry(const Entry& entry) = 0;
  // Writes the records kept after failed saves, where they can be written now: at the end of every
  // dictation, also one that wrote no record itself.
  virtual void write_kept_entries() = 0;
  virtual void delete_entry_files(const std::string& id) = 0;
  virtual void emit_history_changed() = 0;

  // Desktop.
  virtual PasswordAnswer is_password_window() = 0;
  virtual KeyHeld key_still_held() = 0;
  virtual void reset_listener_match() = 0;
  virtual void prune_released_modifiers() = 0;
  virtual std::string postprocess(const std::string& text) = 0;
  virtual std::optional<PasteFailure> paste_text(const std::string& text) = 0;
};

}  // namespace talvex::dictation
