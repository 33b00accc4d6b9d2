#pragma once
// Windowed-sinc resampling (Blackman window, gain normalised by the sum of the weights), in a
// streaming form for the microphone and a one-shot form for whole files. Both compute every output
// sample with the same kernel, so a stream fed in any split yields exactly what resample_all gives
// for the whole input. The kernel's weights are computed once per pair of rates and phase (in
// double, kept as float); windows cut by the ends of the input are renormalised tap by tap.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace talvex {

// The weights of every phase of one pair of rates: output m sits at input position
// m * in_step / out_step, whose fractional part is one of out_step phases.
struct ResampleTable {
  std::int64_t half = 0;
  double cutoff = 1;
  std::uint64_t in_step = 1;
  std::uint64_t out_step = 1;
  std::size_t row = 0;         // 2 * half taps padded with zeros to whole vector lanes
  std::vector<float> weights;  // out_step rows; empty when there would be too many weights
};
std::shared_ptr<const ResampleTable> make_resample_table(std::uint32_t in_rate, std::uint32_t out_rate);

struct Resampler {
  std::vector<float> pending;  // input kept for kernels still to come
  std::uint64_t base = 0;      // absolute input index of pending[0]
  std::uint64_t next_out = 0;  // absolute index of the next output sample
  std::uint32_t in_rate = 0;
  std::uint32_t out_rate = 0;
  std::shared_ptr<const ResampleTable> table;  // made at the first use

  Resampler() = default;
  Resampler(std::uint32_t in, std::uint32_t out) : in_rate(in), out_rate(out) {}
};

// Derived kernel parameters of a pair of rates.
struct ResampleKernel {
  double ratio = 1;   // out / in
  double cutoff = 1;  // fraction of the input's Nyquist frequency
  std::int64_t half = 0;  // taps on each side of the centre
};
ResampleKernel resample_kernel(std::uint32_t in_rate, std::uint32_t out_rate);

// Output samples that can be computed with the input seen so far.
std::vector<float> resampler_process(Resampler& r, std::span<const float> input);
// The remaining outputs, up to round(total input x ratio); a second flush returns nothing.
std::vector<float> resampler_flush(Resampler& r);
// Output sample m over the input the resampler still holds.
float resampler_sample_at(const Resampler& r, std::uint64_t m);

std::vector<float> resample_all(std::span<const float> input, std::uint32_t in_rate, std::uint32_t out_rate);

// Plain linear interpolation to a given output length (cue playback); input must not be empty.
std::vector<float> resample_linear(std::span<const float> input, std::uint32_t from_rate, std::uint32_t to_rate,
                                   std::size_t out_len);

}  // namespace talvex
