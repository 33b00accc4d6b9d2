#pragma once
// Sound output: the thread talvex-sound plays sample buffers on the default output device, one at
// a time, each on a short-lived thread talvex-cue that opens the device, plays, waits out the
// buffer's length plus 120 ms and closes it. The sound thread waits for a playback at most its
// length plus 2 s, so a hung device only delays the next sound. Only the first failure in the life
// of the process is logged.
//
// Wiring: spawn_sound_thread() once at start; its sender lives in the shared state. play_cue sends a
// cue of a sound set; the history's listen command sends a recording's samples at 16,000 Hz as a
// SoundRequest of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/audio/cue.h"
#include "core/runtime/channel.h"
#include "core/runtime/error.h"

namespace talvex {

inline constexpr std::chrono::milliseconds kCueTail{120};
inline constexpr std::chrono::seconds kCueHangMargin{2};

struct SoundRequest {
  std::shared_ptr<const std::vector<float>> samples;  // mono, -1..1
  std::uint32_t rate = 0;
};

// Plays a buffer to the end (on the calling thread).
using SamplePlayer = std::function<Result<void>(const std::vector<float>& samples, std::uint32_t rate)>;

// The default output device through ALSA.
Result<void> play_samples(const std::vector<float>& samples, std::uint32_t rate);

// Starts talvex-sound (detached) and returns its sender. A thread that cannot be started ends the
// process. The player is replaceable for tests.
Sender<SoundRequest> spawn_sound_thread(SamplePlayer player = play_samples);

// Logs the cue and sends its clip; never waits for the playback. Nothing at all for the set off.
void play_cue(const Sender<SoundRequest>& sound, SoundSet set, Cue cue);

}  // namespace talvex
