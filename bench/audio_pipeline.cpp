// Speed of the recorder's per-chunk work on one core, as a multiple of real time ("x_realtime" is
// seconds of audio handled per second of CPU): resampling the microphone to 16 kHz in 100 ms chunks,
// and processing a 16 kHz chunk (speech activity, file append, hand-off to the recogniser).
#include <benchmark/benchmark.h>

#include <cmath>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include "core/audio/chunk_processing.h"
#include "bench/speechlike.h"
#include "core/audio/resampler.h"
#include "core/audio/wav_reader.h"

using namespace talvex;

namespace {

void BM_ResampleStream(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::size_t chunk = rate / 10;  // 100 ms, as the recorder drains
  const auto input = speechlike(chunk * 50, rate);
  Resampler r(rate, 16'000);
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(resampler_process(r, std::span(input).subspan(at, chunk)));
    at = (at + chunk) % input.size();
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.1,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleStream)->Arg(48'000)->Arg(44'100)->Arg(16'000)->Unit(benchmark::kMicrosecond);

void BM_ResampleAllOneMinute(benchmark::State& state) {
  const auto input = speechlike(44'100 * 60, 44'100);
  for (auto _ : state) benchmark::DoNotOptimize(resample_all(input, 44'100, 16'000));
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 60.0,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleAllOneMinute)->Unit(benchmark::kMillisecond);

void BM_ProcessChunk(benchmark::State& state) {
  const auto chunk = speechlike(1'600, 16'000);
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto [tx, rx] = make_channel<SampleChunk>();
  RecordingState rec(16'000, std::move(tx), std::make_shared<SharedVad>(), 0, WavWriter{0, fd});
  std::size_t n = 0;
  for (auto _ : state) {
    process_chunk(rec, chunk);
    benchmark::DoNotOptimize(rx.try_recv());
    if (++n % 6'000 == 0) rec.samples.clear();  // keep memory bounded over long runs
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.1,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
