/*
 * Turns device-rate audio into the 16 kHz record of a dictation. push_device_samples and flush
 * both hand the resampler's output to process_chunk, which appends to samples, so the count stored
 * so far doubles as the position in the recording. flush belongs after the last push and before
 * take_samples, or the resampler's tail is missing from the result. The open file has one holder
 * at a time: a move or take_wav leaves fd at -1 behind.
 */
#include "core/audio/chunk_processing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace talvex {

std::uint64_t quiet_start_samples(std::chrono::nanoseconds quiet_start) {
  if (quiet_start.count() <= 0) return 0;
  const auto secs = quiet_start.count() / 1'000'000'000;
  const auto nanos = quiet_start.count() % 1'000'000'000;
  // Half a second gives 0.5 x 16,000 = 8,000 samples.
  const double v = (static_cast<double>(secs) + static_cast<double>(nanos) / 1e9) * kRecordingRate;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::chrono::nanoseconds quiet_start_duration(double seconds) {
  // Written as a negation so that NaN gives zero too.
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

RecordingState::RecordingState(std::uint32_t device_rate, std::optional<Sender<SampleChunk>> to_recognizer_,
                               std::shared_ptr<SharedVad> vad_, std::uint64_t quiet_start_, WavWriter wav_)
    : to_recognizer(std::move(to_recognizer_)),
      resampler(device_rate, kRecordingRate),
      vad(std::move(vad_)),
      quiet_start(quiet_start_),
      wav(wav_) {
  samples.reserve(kRecordingReserve);
}

RecordingState::RecordingState(RecordingState&& o) noexcept
    : to_recognizer(std::move(o.to_recognizer)),
      resampler(std::move(o.resampler)),
      samples(std::move(o.samples)),
      vad(std::move(o.vad)),
      quiet_start(o.quiet_start),
      wav(o.take_wav()),
      peak(o.peak) {
  // A moved-from optional still counts as engaged, so without the reset the old state would seem
  // to have a recogniser.
  o.to_recognizer.reset();
}

RecordingState::~RecordingState() { close_wav_writer(wav); }

WavWriter RecordingState::take_wav() {
  WavWriter out = wav;
  // Otherwise two writers would share one descriptor and this state's destructor would close it
  // under the new holder.
  wav.fd = -1;
  return out;
}

void RecordingState::push_device_samples(std::span<const float> mono) {
  process_chunk(*this, resampler_process(resampler, mono));
}

void RecordingState::flush() { process_chunk(*this, resampler_flush(resampler)); }

void process_chunk(RecordingState& rec, SampleChunk chunk) {
  const std::size_t n = chunk.size();
  if (n == 0) return;
  const std::uint64_t before = rec.samples.size();
  std::size_t zeroed = 0;
  if (rec.quiet_start > before) {
    // With quiet_start 2,000, 1,600 samples stored and a chunk of 1,600, the first 400 are zeroed
    // and the rest pass unchanged.
    zeroed = static_cast<std::size_t>(std::min<std::uint64_t>(n, rec.quiet_start - before));
    std::fill_n(chunk.begin(), zeroed, 0.0f);
  }
  for (std::size_t i = zeroed; i < n; ++i) {
    const float a = std::fabs(chunk[i]);
    if (a > rec.peak) rec.peak = a;  // NaN never compares greater
  }
  if (rec.vad) {
    std::lock_guard lock(rec.vad->mu);
    vad_feed(rec.vad->state, chunk);
  }
  if (rec.wav.fd != -1) append_wav_samples(rec.wav, chunk);
  if (rec.to_recognizer) rec.to_recognizer->send(chunk);
  rec.samples.insert(rec.samples.end(), chunk.begin(), chunk.end());
}

}  // namespace talvex
