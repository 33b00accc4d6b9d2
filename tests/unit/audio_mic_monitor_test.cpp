/*
 * Checks the microphone watchdog on a clock moved by hand, so silences of seconds cost no real
 * time. The tests open a stream by setting the monitor's fields, report audio or errors under its
 * generation number, then ask mic_watchdog for the fault. Reports carrying an older generation
 * must change nothing.
 */
#include <gtest/gtest.h>

#include "core/audio/mic_monitor.h"
#include "core/log/applog.h"

using namespace talvex;
using namespace std::chrono_literals;

namespace {
bool logged(const std::string& line) {
  for (const auto& l : applog_snapshot())
    if (l.find(line) != std::string::npos) return true;
  return false;
}
// As the recorder opens a stream: a new generation, the clock of the last callback restarted.
std::uint64_t open_stream(MicMonitor& m) {
  const auto gen = ++m.generation;
  m.audio_seen = false;
  m.last_callback_ms = m.elapsed_ms();
  m.active = true;
  return gen;
}
}  // namespace

TEST(MicWatchdog, AllowedSilenceBeforeAndAfterTheFirstAudio) {
  struct Case {
    const char* name;
    bool audio;
    std::chrono::milliseconds pause;
    bool stalled;
  };
  const Case cases[] = {
      {"audio then 1.4 s", true, 1'400ms, false},
      {"audio then 1.6 s", true, 1'600ms, true},
      {"opened, silent 4.0 s", false, 4'000ms, false},
      {"opened, silent 5 s", false, 5'000ms, true},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    MicMonitor m(clock);
    // Opens the stream at 10 s rather than 0, so silence counted from the clock's start would give
    // 11.6 s instead of 1.6 s and fail.
    clock.advance(10s);
    const auto gen = open_stream(m);
    if (c.audio) mic_monitor_audio(m, gen);
    clock.advance(c.pause);
    auto fault = mic_watchdog(m);
    EXPECT_EQ(fault.has_value(), c.stalled) << c.name;
    if (c.stalled) {
      EXPECT_EQ(*fault, StreamFault(StreamStalled{})) << c.name;
      EXPECT_TRUE(logged("talvex: microphone: no audio for " + std::to_string(c.pause.count()) + " ms (stream 1)"))
          << c.name;
    }
  }
}

TEST(MicWatchdog, ErrorsOfTheCurrentStreamOnlyAndNothingWhileInactive) {
  ManualClock clock;
  MicMonitor m(clock);
  const auto old_gen = open_stream(m);
  const auto gen = open_stream(m);
  mic_monitor_fatal_error(m, old_gen, "old stream");
  mic_monitor_audio(m, gen);
  // 2 s is past what is allowed once audio has been heard, so the stall shows unless the next line
  // wrongly counts as audio.
  clock.advance(2s);
  mic_monitor_audio(m, old_gen);  // a closing stream must not keep the new one alive
  EXPECT_EQ(mic_watchdog(m), StreamFault(StreamStalled{}));

  // The clock has not moved, so the silence still stands; the reported error takes precedence over
  // the stall.
  mic_monitor_fatal_error(m, gen, "the requested device is no longer available");
  EXPECT_EQ(mic_watchdog(m), StreamFault(StreamError{"the requested device is no longer available"}));

  m.active = false;
  EXPECT_EQ(mic_watchdog(m), std::nullopt);
}

TEST(MicWatchdog, DebugForm) {
  EXPECT_EQ(stream_fault_debug(StreamStalled{}), "Stalled");
  EXPECT_EQ(stream_fault_debug(StreamError{"device \"hw:0\" gone"}), "Error(\"device \\\"hw:0\\\" gone\")");
}
