#pragma once
// What happens to each block of 16 kHz mono samples of a recording (about every 100 ms, and once
// more from the resampler's flush at the stop): the quiet start is zeroed (the start cue may still
// sound then), the peak is kept, speech activity is measured, the samples go to the recording file
// and to the recogniser, and every sample is kept for the result.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/audio/resampler.h"
#include "core/audio/vad.h"
#include "core/audio/wav_file.h"
#include "core/runtime/channel.h"

namespace talvex {

inline constexpr std::uint32_t kRecordingRate = 16'000;
// Ordinary dictations (30 s) never grow the sample store.
inline constexpr std::size_t kRecordingReserve = 480'000;

using SampleChunk = std::vector<float>;

// The speech-activity record of the recorder, shared with the dictation thread.
struct SharedVad {
  std::mutex mu;
  VadState state;
};

// Samples of quiet_start at 16 kHz: (seconds + nanoseconds / 10^9) x 16,000, truncated, saturating.
std::uint64_t quiet_start_samples(std::chrono::nanoseconds quiet_start);
// The quiet start given in seconds (a cue clip's length and its margin), rounded to the nearest
// nanosecond: truncating the product cut a clip's length short by a nanosecond.
std::chrono::nanoseconds quiet_start_duration(double seconds);

// The part of a running recording that does not depend on the audio device.
class RecordingState {
 public:
  RecordingState(std::uint32_t device_rate, std::optional<Sender<SampleChunk>> to_recognizer,
                 std::shared_ptr<SharedVad> vad, std::uint64_t quiet_start_samples, WavWriter wav);
  RecordingState(RecordingState&& o) noexcept;
  RecordingState& operator=(RecordingState&&) = delete;
  RecordingState(const RecordingState&) = delete;
  ~RecordingState();  // closes the recording file when it is still held

  // Resamples device-rate samples and processes what comes out.
  void push_device_samples(std::span<const float> mono);
  // The resampler's remaining output, processed.
  void flush();

  // Takes the writer out; the state keeps none.
  WavWriter take_wav();
  std::vector<float> take_samples() { return std::move(samples); }

  std::optional<Sender<SampleChunk>> to_recognizer;
  Resampler resampler;
  std::vector<float> samples;
  std::shared_ptr<SharedVad> vad;
  std::uint64_t quiet_start = 0;
  WavWriter wav;
  float peak = 0.0f;
};

void process_chunk(RecordingState& rec, SampleChunk chunk);

}  // namespace talvex
