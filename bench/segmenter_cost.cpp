// Cost of the speech segmenter per second of audio, fed as the recorder does (1,600-sample chunks),
// on speech-like bursts with pauses so that every kind of cut happens.
#include <benchmark/benchmark.h>

#include <random>

#include "core/recognition/segmenter.h"

using namespace talvex;

namespace {

std::vector<float> dictation(double seconds) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> out(static_cast<std::size_t>(seconds * kSegmentSampleRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kSegmentSampleRate;
    const bool speaking = static_cast<int>(t) % 9 < 7;  // 7 s of speech, 2 s of pause
    out[i] = (speaking ? 0.3f : 0.001f) * noise(rng);
  }
  return out;
}

void BM_SegmenterPerAudioSecond(benchmark::State& state) {
  const double seconds = 60.0;
  const auto samples = dictation(seconds);
  std::size_t cuts = 0;
  for (auto _ : state) {
    SegmentDetector d;
    for (std::size_t i = 0; i < samples.size(); i += 1600)
      cuts += segment_detector_push(d, std::span(samples).subspan(i, std::min<std::size_t>(1600, samples.size() - i))).size();
  }
  benchmark::DoNotOptimize(cuts);
  state.counters["audio_s"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SegmenterPerAudioSecond)->Unit(benchmark::kMillisecond);

}  // namespace
