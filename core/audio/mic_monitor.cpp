/*
 * Judges whether a microphone stream still works. Its callbacks leave a time stamp or an error
 * text in the MicMonitor, and mic_watchdog turns these into a verdict each time it is called. A
 * callback whose generation is no longer the current one changes nothing. Setting active, clearing
 * error and renewing the stamp for a new stream are left to the code that opens it.
 */
#include "core/audio/mic_monitor.h"

#include "core/log/applog.h"

namespace talvex {

std::string stream_fault_debug(const StreamFault& fault) {
  if (std::holds_alternative<StreamStalled>(fault)) return "Stalled";
  std::string out = "Error(\"";
  for (char c : std::get<StreamError>(fault).text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += "\")";
  return out;
}

std::uint64_t MicMonitor::elapsed_ms() const {
  const auto d = clock->now() - started;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void mic_monitor_audio(MicMonitor& m, std::uint64_t generation) {
  if (generation != m.generation.load()) return;
  m.last_callback_ms.store(m.elapsed_ms());
  m.audio_seen.store(true);
}

void mic_monitor_fatal_error(MicMonitor& m, std::uint64_t generation, const std::string& text) {
  if (generation != m.generation.load()) return;
  std::lock_guard lock(m.error_mu);
  m.error = text;
}

std::optional<StreamFault> mic_watchdog(MicMonitor& m) {
  if (!m.active.load()) return std::nullopt;
  {
    // The error is tested before the gap, since an ended stream also stops delivering audio and
    // would otherwise pass for a stall.
    std::lock_guard lock(m.error_mu);
    if (m.error) return StreamError{*m.error};
  }
  const std::uint64_t now = m.elapsed_ms();
  const std::uint64_t last = m.last_callback_ms.load();
  // A callback may store a newer stamp after now was read; the plain unsigned difference would
  // then wrap to a huge gap.
  const std::uint64_t gap = now > last ? now - last : 0;
  const std::uint64_t allowed = m.audio_seen.load() ? kMicGapAfterAudioMs : kMicGapBeforeAudioMs;
  // Once audio was seen, a gap of exactly 1,500 ms still passes and 1,501 is a stall.
  if (gap > allowed) {
    log_line("talvex: microphone: no audio for " + std::to_string(gap) + " ms (stream " +
             std::to_string(m.generation.load()) + ")");
    return StreamStalled{};
  }
  return std::nullopt;
}

}  // namespace talvex
