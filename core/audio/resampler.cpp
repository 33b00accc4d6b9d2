#include "core/audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

namespace talvex {

namespace {

constexpr std::uint64_t kTrimStep = 32'768;
// Above this many weights (4 MiB) a table would cost more to build and keep than it saves; only odd
// rate pairs get there (every common device rate to 16 kHz needs at most 640 phases of 104 taps).
constexpr std::uint64_t kMaxWeights = std::uint64_t{1} << 20;

// round(x), halves away from zero, saturating to the u64 range.
std::uint64_t round_count(double x) {
  if (!(x > 0)) return 0;
  double r = std::round(x);
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

double window_weight(double x, double half, double cutoff) {
  constexpr double pi = std::numbers::pi;
  const double u = x / half;
  double w = 0;
  if (std::fabs(u) < 1) w = 0.42 - 0.5 * std::cos(pi * (u + 1)) + 0.08 * std::cos(2 * pi * (u + 1));
  const double a = x * cutoff;
  const double s = std::fabs(a) < 1e-12 ? 1.0 : std::sin(pi * a) / (pi * a);
  return w * s;
}

// Position of output m on the input axis, exactly: centre = floor(m * in / out) and the phase
// (m * in mod out) / g, which selects the fractional offset (phase / steps).
struct Position {
  std::int64_t center;
  std::uint64_t phase;
};

Position position_of(const ResampleTable& t, std::uint64_t m) {
  const unsigned __int128 p = static_cast<unsigned __int128>(m) * t.in_step;
  return {static_cast<std::int64_t>(p / t.out_step), static_cast<std::uint64_t>(p % t.out_step)};
}

// The position of the next output, without a division per sample.
void advance(const ResampleTable& t, Position& pos) {
  pos.center += static_cast<std::int64_t>(t.in_step / t.out_step);
  pos.phase += t.in_step % t.out_step;
  if (pos.phase >= t.out_step) {
    pos.phase -= t.out_step;
    ++pos.center;
  }
}

// Output at position pos from data[0..len), data[0] being absolute input index first, with the
// weights computed tap by tap: used at the edges, where the window is cut and renormalised, and for
// rate pairs without a table.
float kernel_direct(const ResampleTable& t, const float* data, std::uint64_t first, std::uint64_t len, Position pos) {
  const double x0 = static_cast<double>(pos.phase) / static_cast<double>(t.out_step);
  const auto lo_avail = static_cast<std::int64_t>(first);
  const auto hi_avail = static_cast<std::int64_t>(first + len);  // exclusive
  const std::int64_t lo = std::max(pos.center - t.half + 1, std::max<std::int64_t>(lo_avail, 0));
  const std::int64_t hi = std::min(pos.center + t.half, hi_avail - 1);
  const double half = static_cast<double>(t.half);
  double sum = 0, total = 0;
  for (std::int64_t j = lo; j <= hi; ++j) {
    const double weight = window_weight(x0 + static_cast<double>(pos.center - j), half, t.cutoff);
    sum += static_cast<double>(data[j - lo_avail]) * weight;
    total += weight;
  }
  if (std::fabs(total) > 1e-9) return static_cast<float>(sum / total);
  return 0.0f;
}

// The hot loop: a dot product over the whole window, whose rows are padded with zero weights to a
// whole number of lanes. Independent partial sums let the compiler use vector registers; the
// clones pick wider ones where the processor has them.
constexpr std::size_t kLanes = 8;

__attribute__((target_clones("arch=x86-64-v3", "default")))
float dot(const float* x, const float* w, std::size_t n) {
  float acc[kLanes] = {};
  for (std::size_t i = 0; i < n; i += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) acc[l] += x[i + l] * w[i + l];
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// Whether output pos has its whole padded window inside data[first, first + len).
bool window_inside(const ResampleTable& t, std::uint64_t first, std::uint64_t len, Position pos) {
  const std::int64_t lo = pos.center - t.half + 1;
  return lo >= static_cast<std::int64_t>(first) &&
         lo + static_cast<std::int64_t>(t.row) <= static_cast<std::int64_t>(first + len);
}

float kernel_at(const ResampleTable& t, const float* data, std::uint64_t first, std::uint64_t len, Position pos) {
  if (t.weights.empty() || !window_inside(t, first, len, pos)) return kernel_direct(t, data, first, len, pos);
  const std::int64_t lo = pos.center - t.half + 1;
  return dot(data + (lo - static_cast<std::int64_t>(first)), t.weights.data() + pos.phase * t.row, t.row);
}

}  // namespace

ResampleKernel resample_kernel(std::uint32_t in_rate, std::uint32_t out_rate) {
  ResampleKernel k;
  k.ratio = static_cast<double>(out_rate) / static_cast<double>(in_rate);
  k.cutoff = 0.95 * std::min(k.ratio, 1.0);
  k.half = static_cast<std::int64_t>(std::ceil(16.0 / k.cutoff));
  return k;
}

std::shared_ptr<const ResampleTable> make_resample_table(std::uint32_t in_rate, std::uint32_t out_rate) {
  auto t = std::make_shared<ResampleTable>();
  const auto k = resample_kernel(in_rate, out_rate);
  t->half = k.half;
  t->cutoff = k.cutoff;
  const std::uint64_t g = std::gcd(in_rate, out_rate);
  t->in_step = in_rate / g;
  t->out_step = out_rate / g;
  const auto width = static_cast<std::size_t>(2 * t->half);
  const std::size_t row = (width + kLanes - 1) / kLanes * kLanes;
  if (t->out_step > kMaxWeights / row) return t;
  t->row = row;
  // Phase p puts the output p / out_step past the window's centre tap; tap i of the window is input
  // centre - half + 1 + i. Weights are normalised by the whole window's sum, as the direct form
  // normalises by the sum of the taps it uses.
  t->weights.assign(t->out_step * t->row, 0.0f);
  std::vector<double> w(width);
  for (std::uint64_t p = 0; p < t->out_step; ++p) {
    const double x0 = static_cast<double>(p) / static_cast<double>(t->out_step);
    double total = 0;
    for (std::size_t i = 0; i < width; ++i) {
      w[i] = window_weight(x0 + static_cast<double>(t->half - 1) - static_cast<double>(i),
                           static_cast<double>(t->half), t->cutoff);
      total += w[i];
    }
    const double scale = std::fabs(total) > 1e-9 ? 1.0 / total : 0.0;
    for (std::size_t i = 0; i < width; ++i) t->weights[p * t->row + i] = static_cast<float>(w[i] * scale);
  }
  return t;
}

namespace {

const ResampleTable& table_of(Resampler& r) {
  if (!r.table) r.table = make_resample_table(r.in_rate, r.out_rate);
  return *r.table;
}

}  // namespace

float resampler_sample_at(const Resampler& r, std::uint64_t m) {
  const auto t = r.table ? r.table : make_resample_table(r.in_rate, r.out_rate);
  return kernel_at(*t, r.pending.data(), r.base, r.pending.size(), position_of(*t, m));
}

std::vector<float> resampler_process(Resampler& r, std::span<const float> input) {
  r.pending.insert(r.pending.end(), input.begin(), input.end());
  std::vector<float> out;
  if (r.in_rate == r.out_rate) {
    out.swap(r.pending);
    r.base += out.size();
    r.next_out = r.base;
    return out;
  }
  const auto& t = table_of(r);
  // An output is computed once its whole window, padding included, has arrived, so that it is
  // computed exactly as resample_all computes it.
  const auto end = static_cast<std::int64_t>(r.base + r.pending.size());
  const auto reach = static_cast<std::int64_t>(std::max<std::size_t>(t.row, 2 * static_cast<std::size_t>(t.half)));
  Position pos = position_of(t, r.next_out);
  for (; pos.center - t.half + 1 + reach <= end; advance(t, pos)) {
    out.push_back(kernel_at(t, r.pending.data(), r.base, r.pending.size(), pos));
    ++r.next_out;
  }
  // Drop input no future kernel reaches, but only in large steps so the copy stays rare.
  const std::int64_t keep_i = pos.center - t.half - 1;
  const std::uint64_t keep = keep_i > 0 ? static_cast<std::uint64_t>(keep_i) : 0;
  if (keep > r.base + kTrimStep) {
    r.pending.erase(r.pending.begin(), r.pending.begin() + static_cast<std::ptrdiff_t>(keep - r.base));
    r.base = keep;
  }
  return out;
}

std::vector<float> resampler_flush(Resampler& r) {
  std::vector<float> out;
  if (r.in_rate == r.out_rate) return out;
  const auto& t = table_of(r);
  const auto k = resample_kernel(r.in_rate, r.out_rate);
  const std::uint64_t total = round_count(static_cast<double>(r.base + r.pending.size()) * k.ratio);
  Position pos = position_of(t, r.next_out);
  for (std::uint64_t m = r.next_out; m < total; ++m, advance(t, pos))
    out.push_back(kernel_at(t, r.pending.data(), r.base, r.pending.size(), pos));
  r.next_out = std::max(r.next_out, total);
  return out;
}

std::vector<float> resample_all(std::span<const float> input, std::uint32_t in_rate, std::uint32_t out_rate) {
  if (input.empty()) return {};
  if (in_rate == out_rate) return {input.begin(), input.end()};
  const auto k = resample_kernel(in_rate, out_rate);
  const auto t = make_resample_table(in_rate, out_rate);
  const std::uint64_t n = round_count(static_cast<double>(input.size()) * k.ratio);
  std::vector<float> out;
  out.reserve(n);
  Position pos{0, 0};
  for (std::uint64_t m = 0; m < n; ++m, advance(*t, pos)) out.push_back(kernel_at(*t, input.data(), 0, input.size(), pos));
  return out;
}

std::vector<float> resample_linear(std::span<const float> input, std::uint32_t from_rate, std::uint32_t to_rate,
                                   std::size_t out_len) {
  std::vector<float> out(out_len);
  if (input.empty()) return out;
  const std::size_t last = input.size() - 1;
  for (std::size_t i = 0; i < out_len; ++i) {
    const double p = static_cast<double>(i) * static_cast<double>(from_rate) / static_cast<double>(to_rate);
    const double fl = std::floor(p);
    const std::size_t base = static_cast<std::size_t>(fl);
    const std::size_t k = std::min(base, last);
    const std::size_t k1 = std::min(base + 1, last);
    const float f = static_cast<float>(p - fl);
    out[i] = input[k] + (input[k1] - input[k]) * f;
  }
  return out;
}

}  // namespace talvex
