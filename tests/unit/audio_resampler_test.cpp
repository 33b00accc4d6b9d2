/*
 * Compares the resampler with itself, with a slow formula in double precision and with what is
 * known of simple signals. resampler_process takes input in pieces and returns the outputs whose
 * input has fully arrived, holding what it still needs in pending; resampler_flush then ends the
 * stream and returns the rest. Together they must equal resample_all bit for bit, however the
 * input is cut. The noise comes from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "core/audio/resampler.h"

using namespace talvex;

namespace {

// Neighbouring samples are unrelated, so a tap taken one place off or given a wrong weight changes
// the output visibly.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

std::vector<float> sine(std::size_t n, double hz, std::uint32_t rate, double amp = 0.5) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * i / rate));
  return v;
}

double rms(std::span<const float> v) {
  double e = 0;
  for (float x : v) e += double(x) * x;
  return std::sqrt(e / v.size());
}

// Output m computed tap by tap from the window formula, in double: what the tables must reproduce.
float reference_sample(std::span<const float> in, std::uint32_t in_rate, std::uint32_t out_rate, std::uint64_t m) {
  const auto k = resample_kernel(in_rate, out_rate);
  // The output's place on the input's time axis: from 48,000 to 16,000 Hz, output 2 sits at input
  // 6.0.
  const double t = static_cast<double>(m) * in_rate / out_rate;
  const auto center = static_cast<std::int64_t>(std::floor(t));
  // The window takes 2 * half inputs around t, cut at the ends of the signal. With half 51 and
  // center 100 that is 50 to 151; at center 0 only 0 to 51 remain.
  const std::int64_t lo = std::max<std::int64_t>(center - k.half + 1, 0);
  const std::int64_t hi = std::min<std::int64_t>(center + k.half, static_cast<std::int64_t>(in.size()) - 1);
  double sum = 0, total = 0;
  for (std::int64_t j = lo; j <= hi; ++j) {
    const double x = t - static_cast<double>(j), u = x / static_cast<double>(k.half);
    // A Blackman window centred on t: u = 0 gives 0.42 + 0.5 + 0.08 = 1, and u = -1 or 1 gives 0.
    const double w = std::fabs(u) < 1 ? 0.42 - 0.5 * std::cos(std::numbers::pi * (u + 1)) +
                                             0.08 * std::cos(2 * std::numbers::pi * (u + 1))
                                       : 0.0;
    const double a = x * k.cutoff;
    // The sinc function, with its limit 1 put in at zero to avoid 0 / 0.
    const double s = std::fabs(a) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * a) / (std::numbers::pi * a);
    sum += in[static_cast<std::size_t>(j)] * w * s;
    total += w * s;
  }
  // Dividing by the sum of the weights keeps the level right where the window is cut at an edge.
  return std::fabs(total) > 1e-9 ? static_cast<float>(sum / total) : 0.0f;
}

}  // namespace

TEST(Resampler, KernelHalfWidthPerRate) {
  // The widths match 17 times the rate ratio, rounded up: 44,100 / 16,000 * 17 is 46.9, so 47.
  // When the rate goes up, as from 8,000 Hz, the width stays 17.
  const std::pair<std::uint32_t, std::int64_t> cases[] = {{48'000, 51}, {44'100, 47}, {32'000, 34}, {22'050, 24}, {8'000, 17}};
  for (auto [rate, half] : cases) EXPECT_EQ(resample_kernel(rate, 16'000).half, half) << rate;
}

TEST(Resampler, StreamingOutputsOnlyWhatIsComputableThenFlushesTheRest) {
  Resampler r(48'000, 16'000);
  auto in = noise(4'800, 1);
  auto out = resampler_process(r, in);
  // Output m needs input up to 3m + 51, and the last input is 4,799, so m reaches 1,582: 1,583
  // outputs. The flush brings the total to 4,800 / 3 = 1,600.
  EXPECT_EQ(out.size(), 1'583u);
  EXPECT_EQ(r.next_out, 1'583u);
  auto rest = resampler_flush(r);
  EXPECT_EQ(rest.size(), 17u);
  EXPECT_TRUE(resampler_flush(r).empty()) << "a second flush returns nothing";
}

// Whatever the split, the stream gives exactly resample_all's samples: same count, same bits. Long
// enough that old input is trimmed several times.
TEST(Resampler, OutputDoesNotDependOnHowTheInputIsSplit) {
  for (std::uint32_t rate : {48'000u, 44'100u, 8'000u, 22'050u}) {
    const auto in = noise(rate * 3 + 77, rate);
    const auto whole = resample_all(in, rate, 16'000);
    ASSERT_EQ(whole.size(), static_cast<std::size_t>(std::llround(in.size() * 16'000.0 / rate)));
    std::mt19937 rng(rate);
    for (int split_kind = 0; split_kind < 3; ++split_kind) {
      Resampler r(rate, 16'000);
      std::vector<float> got;
      std::size_t at = 0;
      while (at < in.size()) {
        // Single samples, then tenths of a second, then random sizes from 0, so empty pieces are
        // covered too.
        std::size_t n = split_kind == 0 ? 1 : split_kind == 1 ? rate / 10 : std::uniform_int_distribution<std::size_t>(0, 9'000)(rng);
        n = std::min(n, in.size() - at);
        auto part = resampler_process(r, std::span(in).subspan(at, n));
        got.insert(got.end(), part.begin(), part.end());
        at += n;
      }
      auto tail = resampler_flush(r);
      got.insert(got.end(), tail.begin(), tail.end());
      ASSERT_EQ(got.size(), whole.size()) << rate << " split " << split_kind;
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], whole[i]) << "rate " << rate << " split " << split_kind << " index " << i;
      // At 48,000 Hz the bound is 79,438 samples while the input has 144,077, so keeping
      // everything would fail.
      EXPECT_LT(r.pending.size(), 2u * 32'768 + 2u * 51 + rate / 10 + 9'000) << "old input is dropped";
    }
  }
}

// Precomputed weights give what the window formula gives, at common and odd rates, up and down,
// through the stream in random splits.
TEST(Resampler, MatchesTheTapByTapFormula) {
  std::mt19937 rng(11);
  // 44,101 Hz is here for the path without a table, which the next test shows it takes.
  for (std::uint32_t rate : {8'000u, 11'025u, 22'050u, 32'000u, 44'100u, 48'000u, 88'200u, 96'000u, 192'000u, 44'101u}) {
    const auto in = noise(rate / 2 + 313, rate + 1);
    Resampler r(rate, 16'000);
    std::vector<float> got;
    for (std::size_t at = 0; at < in.size();) {
      const std::size_t n = std::min(std::uniform_int_distribution<std::size_t>(1, rate / 8)(rng), in.size() - at);
      auto part = resampler_process(r, std::span(in).subspan(at, n));
      got.insert(got.end(), part.begin(), part.end());
      at += n;
    }
    auto tail = resampler_flush(r);
    got.insert(got.end(), tail.begin(), tail.end());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(std::llround(in.size() * 16'000.0 / rate))) << rate;
    double worst = 0;
    for (std::size_t m = 0; m < got.size(); ++m)
      worst = std::max(worst, std::fabs(double(got[m]) - reference_sample(in, rate, 16'000, m)));
    EXPECT_LT(worst, 1e-6) << rate;
  }
}

// Tables stay small: an odd pair of rates whose table would be large is computed tap by tap.
TEST(Resampler, TablesOnlyForPairsThatKeepThemSmall) {
  // What counts is how soon the fractional positions repeat. 48,000 to 16,000 reduces to 3:1 and
  // repeats at every output, 11,025 to 16,000 after 640 outputs. 44,101 and 767,999 share no
  // factor with 16,000 and repeat only after 16,000.
  EXPECT_FALSE(make_resample_table(48'000, 16'000)->weights.empty());
  EXPECT_FALSE(make_resample_table(11'025, 16'000)->weights.empty());
  EXPECT_TRUE(make_resample_table(767'999, 16'000)->weights.empty());
  EXPECT_TRUE(make_resample_table(44'101, 16'000)->weights.empty());
  for (std::uint32_t rate = 8'000; rate <= 768'000; rate += 997)
    ASSERT_LE(make_resample_table(rate, 16'000)->weights.size(), std::size_t{1} << 20) << rate;
}

TEST(Resampler, LengthsAndCopies) {
  EXPECT_EQ(resample_all(noise(44'100, 2), 44'100, 16'000).size(), 16'000u);
  EXPECT_TRUE(resample_all({}, 48'000, 16'000).empty());
  const auto in = noise(999, 3);
  EXPECT_EQ(resample_all(in, 16'000, 16'000), in);

  // Equal rates need no neighbouring samples, so each piece comes out at once and nothing waits
  // for the flush.
  Resampler same(16'000, 16'000);
  EXPECT_EQ(resampler_process(same, in), in);
  EXPECT_EQ(resampler_process(same, std::span(in).first(10)), std::vector<float>(in.begin(), in.begin() + 10));
  EXPECT_TRUE(resampler_flush(same).empty());
  EXPECT_TRUE(same.pending.empty());
}

TEST(Resampler, ConstantStaysConstantUpToTheEdges) {
  for (std::uint32_t rate : {48'000u, 44'100u, 8'000u}) {
    std::vector<float> in(rate / 5, 0.5f);
    const auto out = resample_all(in, rate, 16'000);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.5f, 1e-6f) << rate << " index " << i;
  }
}

// The filter keeps the band below the new Nyquist frequency and removes what would alias.
TEST(Resampler, KeepsThePassBandAndRemovesAliases) {
  const auto pass = resample_all(sine(48'000, 1'000, 48'000), 48'000, 16'000);
  // 1,000 outputs are left out at each end, away from the cut windows. The tone is below the new 8
  // kHz limit and must keep its level of 0.5 / sqrt(2).
  EXPECT_NEAR(rms(std::span(pass).subspan(1'000, 14'000)), 0.5 / std::sqrt(2.0), 0.005);
  const auto stop = resample_all(sine(48'000, 12'000, 48'000), 48'000, 16'000);
  EXPECT_LT(rms(std::span(stop).subspan(1'000, 14'000)), 0.005) << "a 12 kHz tone must not fold back to 4 kHz";
}

TEST(Resampler, LinearInterpolation) {
  const std::vector<float> in{0.0f, 1.0f};
  // The outputs fall at inputs 0, 0.5, 1 and 1.5; the last lies past the end and repeats the final
  // sample.
  EXPECT_EQ(resample_linear(in, 1, 2, 4), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
  const std::vector<float> clip(662, 0.25f);
  EXPECT_EQ(resample_linear(clip, 22'050, 48'000, 662ull * 48'000 / 22'050).size(), 1'441u);
}
