#include "core/audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace talvex {

namespace {

constexpr std::uint64_t kTrimStep = 32'768;

// round(x), halves away from zero, saturating to the u64 range.
std::uint64_t round_count(double x) {
  if (!(x > 0)) return 0;
  double r = std::round(x);
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// Output sample m from the input samples data[0..len), data[0] being absolute input index first.
float kernel_at(const ResampleKernel& k, const float* data, std::uint64_t first, std::uint64_t len, std::uint64_t m) {
  const double t = static_cast<double>(m) / k.ratio;
  const auto center = static_cast<std::int64_t>(std::floor(t));
  const auto lo_avail = static_cast<std::int64_t>(first);
  const auto hi_avail = static_cast<std::int64_t>(first + len);  // exclusive
  const std::int64_t lo = std::max(center - k.half + 1, std::max<std::int64_t>(lo_avail, 0));
  const std::int64_t hi = std::min(center + k.half, hi_avail - 1);
  const double half = static_cast<double>(k.half);
  constexpr double pi = std::numbers::pi;
  double sum = 0, total = 0;
  for (std::int64_t j = lo; j <= hi; ++j) {
    const double x = t - static_cast<double>(j);
    const double u = x / half;
    double w = 0;
    if (std::fabs(u) < 1) w = 0.42 - 0.5 * std::cos(pi * (u + 1)) + 0.08 * std::cos(2 * pi * (u + 1));
    const double a = x * k.cutoff;
    const double s = std::fabs(a) < 1e-12 ? 1.0 : std::sin(pi * a) / (pi * a);
    const double weight = w * s;
    sum += static_cast<double>(data[j - lo_avail]) * weight;
    total += weight;
  }
  if (std::fabs(total) > 1e-9) return static_cast<float>(sum / total);
  return 0.0f;
}

}  // namespace

ResampleKernel resample_kernel(std::uint32_t in_rate, std::uint32_t out_rate) {
  ResampleKernel k;
  k.ratio = static_cast<double>(out_rate) / static_cast<double>(in_rate);
  k.cutoff = 0.95 * std::min(k.ratio, 1.0);
  k.half = static_cast<std::int64_t>(std::ceil(16.0 / k.cutoff));
  return k;
}

float resampler_sample_at(const Resampler& r, std::uint64_t m) {
  const auto k = resample_kernel(r.in_rate, r.out_rate);
  return kernel_at(k, r.pending.data(), r.base, r.pending.size(), m);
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
  const auto k = resample_kernel(r.in_rate, r.out_rate);
  // The last tap of output m is floor(m / ratio) + half; it must lie inside the input.
  const double limit = static_cast<double>(r.base + r.pending.size()) - static_cast<double>(k.half);
  for (std::uint64_t m = r.next_out;; ++m) {
    if (std::floor(static_cast<double>(m) / k.ratio) >= limit) break;
    out.push_back(kernel_at(k, r.pending.data(), r.base, r.pending.size(), m));
    r.next_out = m + 1;
  }
  // Drop input no future kernel reaches, but only in large steps so the copy stays rare.
  const double c = std::floor(static_cast<double>(r.next_out) / k.ratio);
  const double keep_d = c - static_cast<double>(k.half) - 1;
  const std::uint64_t keep = keep_d > 0 ? static_cast<std::uint64_t>(keep_d) : 0;
  if (keep > r.base + kTrimStep) {
    r.pending.erase(r.pending.begin(), r.pending.begin() + static_cast<std::ptrdiff_t>(keep - r.base));
    r.base = keep;
  }
  return out;
}

std::vector<float> resampler_flush(Resampler& r) {
  std::vector<float> out;
  if (r.in_rate == r.out_rate) return out;
  const auto k = resample_kernel(r.in_rate, r.out_rate);
  const std::uint64_t total = round_count(static_cast<double>(r.base + r.pending.size()) * k.ratio);
  for (std::uint64_t m = r.next_out; m < total; ++m)
    out.push_back(kernel_at(k, r.pending.data(), r.base, r.pending.size(), m));
  r.next_out = std::max(r.next_out, total);
  return out;
}

std::vector<float> resample_all(std::span<const float> input, std::uint32_t in_rate, std::uint32_t out_rate) {
  if (input.empty()) return {};
  if (in_rate == out_rate) return {input.begin(), input.end()};
  const auto k = resample_kernel(in_rate, out_rate);
  const std::uint64_t n = round_count(static_cast<double>(input.size()) * k.ratio);
  std::vector<float> out;
  out.reserve(n);
  for (std::uint64_t m = 0; m < n; ++m) out.push_back(kernel_at(k, input.data(), 0, input.size(), m));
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
