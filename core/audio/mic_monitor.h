#pragma once
// Health of the microphone stream of the current recording, shared by the recorder thread, the
// thread that holds the stream, the stream's data and error callbacks and the dictation thread.
// Every opening of a stream gets a new generation; callbacks of an older stream (one still closing)
// never touch the monitor of the next recording.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/runtime/clock.h"

namespace talvex {

// Silence allowed before the watchdog reports a stalled stream: after the first data callback, and
// between the opening and the first callback.
inline constexpr std::uint64_t kMicGapAfterAudioMs = 1'500;
inline constexpr std::uint64_t kMicGapBeforeAudioMs = 4'000;

struct StreamStalled {
  bool operator==(const StreamStalled&) const = default;
};
struct StreamError {
  std::string text;
  bool operator==(const StreamError&) const = default;
};
// The microphone's verdict: no audio in time, or an error that ended the stream.
using StreamFault = std::variant<StreamStalled, StreamError>;

// "Stalled", or Error("text") with the text quoted and escaped.
std::string stream_fault_debug(const StreamFault& fault);

struct MicMonitor {
  explicit MicMonitor(Clock& clock = system_clock()) : clock(&clock), started(clock.now()) {}

  Clock* clock;
  Instant started;
  std::atomic<std::uint64_t> last_callback_ms{0};
  std::atomic<std::uint64_t> generation{0};
  std::mutex error_mu;
  std::optional<std::string> error;  // under error_mu
  std::atomic<bool> active{false};
  std::atomic<bool> audio_seen{false};

  // Whole milliseconds since started; 0 when the clock reads earlier.
  std::uint64_t elapsed_ms() const;
};

// Called by a data callback of the stream numbered generation.
void mic_monitor_audio(MicMonitor& m, std::uint64_t generation);
// Called by an error callback of the stream numbered generation, for an error that ends the stream.
void mic_monitor_fatal_error(MicMonitor& m, std::uint64_t generation, const std::string& text);

// The stream's error when it has one, Stalled when audio stopped coming for longer than allowed,
// otherwise nothing; nothing while no stream is active. Logs every stall it reports.
std::optional<StreamFault> mic_watchdog(MicMonitor& m);

}  // namespace talvex
