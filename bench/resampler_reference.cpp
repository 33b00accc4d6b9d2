// Our streaming resampler beside two established ones on the same input and chunking, one core:
// "x_realtime" is seconds of audio handled per second of CPU. libsoxr at medium quality and
// speexdsp at quality 3 are references only; the program uses neither.
#include <benchmark/benchmark.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <random>

#include "bench/speechlike.h"
#include "core/audio/resampler.h"

using namespace talvex;

namespace {

// Turns iterations into seconds of audio per CPU second. The 0.1 holds only while each iteration
// handles rate / 10 samples: 1,000 iterations in 0.5 s of CPU are 100 s of audio, shown as 200.
void set_rate(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.1,
                                                    benchmark::Counter::kIsRate);
}

void BM_Ours(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::size_t chunk = rate / 10;
  const auto input = speechlike(chunk * 50, rate);
  // One resampler lives through the whole loop, so its state carries from chunk to chunk as in a
  // stream and its construction is not timed.
  Resampler r(rate, 16'000);
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(resampler_process(r, std::span(input).subspan(at, chunk)));
    // Steps to the next chunk and returns to 0 after the last; this needs an input length that is
    // a multiple of chunk, or subspan could run past the end.
    at = (at + chunk) % input.size();
  }
  set_rate(state);
}
BENCHMARK(BM_Ours)->Arg(48'000)->Arg(44'100)->Unit(benchmark::kMicrosecond);

void BM_SoxrMedium(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::size_t chunk = rate / 10;
  const auto input = speechlike(chunk * 50, rate);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_MQ, 0);
  // Interleaved float with a single channel is a plain mono array, so the vectors can be passed
  // directly.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_error_t err = nullptr;
  soxr_t s = soxr_create(rate, 16'000, 1, &err, &io, &q, nullptr);
  // Ample room: 4,800 samples at 48 kHz, or 4,410 at 44.1 kHz, become about 1,600 at 16 kHz.
  std::vector<float> out(chunk);
  std::size_t at = 0;
  for (auto _ : state) {
    std::size_t done = 0;
    soxr_process(s, input.data() + at, chunk, nullptr, out.data(), out.size(), &done);
    benchmark::DoNotOptimize(out.data());
    at = (at + chunk) % input.size();
  }
  soxr_delete(s);
  set_rate(state);
}
BENCHMARK(BM_SoxrMedium)->Arg(48'000)->Arg(44'100)->Unit(benchmark::kMicrosecond);

void BM_SpeexQuality3(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::size_t chunk = rate / 10;
  const auto input = speechlike(chunk * 50, rate);
  int err = 0;
  SpeexResamplerState* s = speex_resampler_init(1, rate, 16'000, 3, &err);
  std::vector<float> out(chunk);
  std::size_t at = 0;
  for (auto _ : state) {
    // Both lengths are set anew for each call because speexdsp overwrites them with the samples
    // read and written; kept outside the loop, the last output count would become the next call's
    // capacity.
    spx_uint32_t in_len = static_cast<spx_uint32_t>(chunk), out_len = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_float(s, 0, input.data() + at, &in_len, out.data(), &out_len);
    benchmark::DoNotOptimize(out.data());
    at = (at + chunk) % input.size();
  }
  speex_resampler_destroy(s);
  set_rate(state);
}
BENCHMARK(BM_SpeexQuality3)->Arg(48'000)->Arg(44'100)->Unit(benchmark::kMicrosecond);

}  // namespace
