#pragma once
// One dictation from its start to its end: starting the engines, the recording and its history entry,
// the checks while recording, and discard, cancel and finish. Driven by the dictation thread's gesture
// loop; every effect goes through DictationPorts.
#include <memory>
#include <optional>
#include <string>

#include "core/dictation/dictation_ports.h"

namespace talvex::dictation {

inline constexpr double kSampleRate = 16000.0;
inline constexpr auto kLimitWarn = std::chrono::seconds(540);
inline constexpr auto kLimit = std::chrono::seconds(600);
inline constexpr double kHandsFreeSilenceS = 30.0;
inline constexpr int kHeldMissesToFinish = 3;
inline constexpr auto kEscHintLife = std::chrono::seconds(2);
inline constexpr double kShortestKeptS = 0.25;
inline constexpr double kSilentCheckMinS = 0.5;
inline constexpr float kSilentPeak = 0.0001f;
inline constexpr auto kCloudResultWait = std::chrono::seconds(25);

// What a periodic check asks of the gesture loop.
enum class CheckAction { None, Finish, Cancel };
struct CheckResult {
  CheckAction action = CheckAction::None;
  bool force_idle = false;  // the dictation ended (or is about to): the gesture machine goes idle
};

// Notice texts chosen for a failed cloud job.
std::string cloud_failure_text(DictationPorts& ports, const CloudError& e);
// The error kind counted for a cloud failure.
std::string cloud_error_kind(const CloudError& e);

class DictationSession {
 public:
  DictationSession(DictationPorts& ports, Clock& clock) : ports_(ports), clock_(clock) {}

  bool active() const { return active_.has_value(); }

  // StartRecording / StartHandsFree. False when nothing started (the caller puts the gestures idle).
  bool start(bool hands_free);
  // The checks of a pass without a gesture; in_held: the gesture machine is in Held.
  CheckResult periodic_checks(bool in_held);
  void hands_free();
  void esc_warning();
  void discard();
  void cancel();
  // FinishRecording: stop, recognise, paste, keep. The caller drains the gesture channel and puts
  // the gestures idle afterwards.
  void finish();
  // Before every action but HandsFree.
  void clear_esc_hint() { ports_.set_esc_hint(std::nullopt); }

 private:
  struct Active {
    // The history entry, present when its files were created. Every later save writes it from here,
    // so its id and start time never depend on what an earlier save left on disk.
    std::optional<Entry> entry;
    Instant started_at{};
    bool password_at_start = false;
    std::optional<CloudJobHandle> cloud;
    std::unique_ptr<LocalWorkerHandle> local;
    std::optional<MicFault> stream_fault;
    int held_misses = 0;
  };

  void stop_engines();
  // The engines stopped and the recorder aborted: nothing of the recording goes on.
  void drop_recording();
  // The partial text cleared, the idle phase back, the dictation forgotten.
  void end_dropped();
  void end_to_idle();
  double elapsed_s() const;
  enum class Outcome { Text, Empty, Failed, Nothing };

  DictationPorts& ports_;
  Clock& clock_;
  std::optional<Active> active_;
  bool hands_free_ = false;
};

}  // namespace talvex::dictation
