// Build-time generator of the sound cue clips. Each clip is synthesised from its description (tone,
// glide, partials, envelope), cut to its fixed length, levelled to the common RMS and written as
// 16-bit little-endian PCM into a C++ source file that the core library compiles in. Deterministic:
// the same build always yields the same bytes.
//
// Usage: cue_clips_gen OUTPUT.cpp    (or --levels to print each clip's RMS and peak)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "core/audio/cue_lengths.h"

namespace {

using Buf = std::vector<double>;
constexpr double kRate = talvex::kCueClipRate;
constexpr double kPi = std::numbers::pi;

double db(double d) { return std::pow(10.0, d / 20.0); }
std::size_t at_ms(double ms) { return static_cast<std::size_t>(std::lround(ms * kRate / 1000.0)); }

struct Partial {
  double ratio;       // of the fundamental
  double gain;        // linear
  double phase = 0;   // at the start
};

// Envelope of a sound at time t (seconds from its start) of total length len (seconds).
using Envelope = std::function<double(double t, double len)>;

// Adds a tone of the given partials over samples [a, b): its fundamental glides exponentially from
// f0 to f1 (equal f0 and f1 hold the pitch). Phases start at 0, so the sound starts at zero.
void add_tone(Buf& out, std::size_t a, std::size_t b, double f0, double f1, const std::vector<Partial>& partials,
              const Envelope& env) {
  const double len = static_cast<double>(b - a) / kRate;
  double phase = 0;
  for (std::size_t i = a; i < b && i < out.size(); ++i) {
    const double t = static_cast<double>(i - a) / kRate;
    double v = 0;
    for (const auto& p : partials) v += p.gain * std::sin(phase * p.ratio + p.phase);
    out[i] += env(t, len) * v;
    phase += 2 * kPi * f0 * std::pow(f1 / f0, t / len) / kRate;
  }
}

// A fixed-seed generator so the noise is the same in every build.
struct Lcg {
  std::uint64_t s = 0x2545F4914F6CDD1Dull;
  double next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

// Band of noise between lo and hi Hz as many sines with phases scattered around a common one, so
// the band starts as a sharp click; its RMS is gain x 0.707 (that of a sine of amplitude gain).
void add_noise_band(Buf& out, std::size_t a, std::size_t b, double lo, double hi, double gain, const Envelope& env) {
  Lcg rng;
  std::vector<std::pair<double, double>> comps;
  for (double f = lo; f <= hi; f += 37.0) comps.emplace_back(f, kPi / 2 + (rng.next() - 0.5) * kPi);
  const double amp = gain / std::sqrt(static_cast<double>(comps.size()));
  const double len = static_cast<double>(b - a) / kRate;
  for (std::size_t i = a; i < b && i < out.size(); ++i) {
    const double t = static_cast<double>(i - a) / kRate;
    double v = 0;
    for (const auto& [f, ph] : comps) v += std::sin(2 * kPi * f * t + ph);
    out[i] += env(t, len) * amp * v;
  }
}

// Instant attack (a 0.5 ms ramp keeps the first sample at zero) and an exponential decay.
Envelope strike(double db_per_ms) {
  return [db_per_ms](double t, double) { return std::min(1.0, t / 0.0005) * db(-db_per_ms * t * 1000.0); };
}

// Linear attack, then an exponential decay.
Envelope attack_decay(double attack_ms, double db_per_ms) {
  return [=](double t, double) {
    const double ms = t * 1000.0;
    return std::min(1.0, ms / attack_ms) * db(-db_per_ms * std::max(0.0, ms - attack_ms));
  };
}

// Raised-cosine fade in, level, raised-cosine fade out of the given length at the end.
Envelope in_hold_out(double in_ms, double out_ms) {
  return [=](double t, double len) {
    const double ms = t * 1000.0, left = (len - t) * 1000.0;
    double g = 1;
    if (ms < in_ms) g *= 0.5 - 0.5 * std::cos(kPi * ms / in_ms);
    if (left < out_ms) g *= 0.5 - 0.5 * std::cos(kPi * std::max(0.0, left) / out_ms);
    return g;
  };
}

// Scales an envelope by a level that changes from a to b around time switch_s (crossfade_s wide).
Envelope two_levels(Envelope base, double a, double b, double switch_s, double crossfade_s) {
  return [=](double t, double len) {
    const double x = std::clamp((t - switch_s) / crossfade_s + 0.5, 0.0, 1.0);
    return base(t, len) * (a + (b - a) * x);
  };
}

// A short raised-cosine fade to zero over the last ms of the clip, so every clip ends at zero.
void fade_end(Buf& out, double ms) {
  const std::size_t n = std::min(out.size(), at_ms(ms));
  for (std::size_t k = 0; k < n; ++k) {
    const double x = static_cast<double>(k) / static_cast<double>(n);  // 0 at the last sample
    out[out.size() - 1 - k] *= 0.5 - 0.5 * std::cos(kPi * x);
  }
}

double rms(const Buf& b) {
  double e = 0;
  for (double v : b) e += v * v;
  return std::sqrt(e / static_cast<double>(b.size()));
}

// A thump: a low tone with a touch of a higher one, instant attack, gone within about 25 ms.
void add_thump(Buf& out, std::size_t a, double f, double gain) {
  const std::size_t b = a + at_ms(25);
  add_tone(out, a, b, f, f, {{1, gain}}, strike(1.6));
  add_tone(out, a, b, 770, 770, {{1, gain * 0.35}}, strike(3.0));
}

// Soft click: a decaying body with a quieter band of noise.
Buf soft_click(std::size_t n, double body_hz, double lo, double hi, double noise_db) {
  Buf out(n);
  add_tone(out, 0, n, body_hz, body_hz, {{1, 1}}, strike(1.1));
  add_noise_band(out, 0, n, lo, hi, db(noise_db), strike(1.1));
  fade_end(out, 2);
  return out;
}

std::vector<Buf> synthesise() {
  using talvex::kCueClipSamples;
  std::vector<Buf> clips;
  auto len = [&](int set, int cue) { return kCueClipSamples[set][cue]; };

  // soft-click
  clips.push_back(soft_click(len(0, 0), 300, 2400, 3400, -19));
  clips.push_back(soft_click(len(0, 1), 188, 1400, 2200, -15));
  {
    Buf b(len(0, 2));
    add_thump(b, 0, 115, 1.0);
    add_thump(b, at_ms(80), 80, 1.0);
    // A small constant offset rests between the two thumps.
    const double offset = -db(-37) / db(-4.4);
    for (std::size_t i = at_ms(25); i < at_ms(80); ++i) b[i] += offset;
    fade_end(b, 2);
    clips.push_back(b);
  }
  // pup: glides with a 5 ms attack and a decay of 2.2 dB per 10 ms
  const Envelope pup_env = attack_decay(5, 0.22);
  {
    Buf b(len(1, 0));
    add_tone(b, 0, b.size(), 400, 930, {{1, 1}}, pup_env);
    fade_end(b, 3);
    clips.push_back(b);
  }
  {
    Buf b(len(1, 1));
    add_tone(b, 0, b.size(), 950, 400, {{1, 1}}, pup_env);
    fade_end(b, 3);
    clips.push_back(b);
  }
  {
    Buf b(len(1, 2));
    add_tone(b, 0, at_ms(90), 305, 225, {{1, 1}}, pup_env);
    add_tone(b, at_ms(120), b.size(), 260, 185, {{1, 1}}, pup_env);
    Buf first(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at_ms(90)));
    fade_end(first, 3);
    std::copy(first.begin(), first.end(), b.begin());
    fade_end(b, 3);
    clips.push_back(b);
  }
  // bell: struck bars, 12.3 dB per 100 ms
  const Envelope bell_env = strike(0.123);
  {
    Buf b(len(2, 0));
    add_tone(b, 0, b.size(), 1318.5, 1318.5, {{1, 1}, {3639.0 / 1318.5, db(-14)}, {7120.0 / 1318.5, db(-28)}}, bell_env);
    fade_end(b, 4);
    clips.push_back(b);
  }
  {
    Buf b(len(2, 1));
    add_tone(b, 0, b.size(), 987.8, 987.8,
             {{1, 1}, {2726.0 / 987.8, db(-13)}, {5334.0 / 987.8, db(-27)}, {8821.0 / 987.8, db(-41)}}, bell_env);
    fade_end(b, 4);
    clips.push_back(b);
  }
  {
    Buf b(len(2, 2));
    const Envelope env = strike(20.0 / 120.0);
    add_tone(b, 0, b.size(), 622, 622, {{1, 1}, {2.76, db(-10)}}, env);
    add_tone(b, 0, b.size(), 659, 659, {{1, 1}, {2.76, db(-10)}}, env);
    fade_end(b, 4);
    clips.push_back(b);
  }
  // warm-beep: steady tones with harmonics
  {
    Buf b(len(3, 0));
    add_tone(b, 0, b.size(), 660, 660, {{1, 1}, {2, db(-12)}, {3, db(-22)}}, in_hold_out(10, 55));
    clips.push_back(b);
  }
  {
    Buf b(len(3, 1));
    add_tone(b, 0, b.size(), 440, 440, {{1, 1}, {2, db(-12)}, {3, db(-22)}}, in_hold_out(10, 55));
    clips.push_back(b);
  }
  {
    Buf b(len(3, 2));
    add_tone(b, 0, at_ms(90), 247, 247, {{1, 1}, {2, db(-12)}}, in_hold_out(10, 30));
    add_tone(b, at_ms(120), b.size(), 220, 220, {{1, 1}, {2, db(-12)}}, in_hold_out(10, 40));
    clips.push_back(b);
  }
  // quokka: calls that glide one octave, changing which harmonic leads half-way
  {
    Buf b(len(4, 0));
    const Envelope env = in_hold_out(5, 12);
    add_tone(b, 0, b.size(), 260, 500, {{1, 1}}, two_levels(env, 1.0, db(-10) * db(-8), 0.065, 0.008));
    add_tone(b, 0, b.size(), 260, 500, {{2, 1, kPi / 2}}, two_levels(env, db(-10), db(-10), 0.065, 0.008));
    clips.push_back(b);
  }
  {
    Buf b(len(4, 1));
    const Envelope env = in_hold_out(5, 12);
    add_tone(b, 0, b.size(), 490, 255, {{2, 1, kPi / 2}}, two_levels(env, 1.0, db(2) * db(-8), 0.065, 0.008));
    add_tone(b, 0, b.size(), 490, 255, {{1, 1}}, two_levels(env, db(-8), db(2), 0.065, 0.008));
    clips.push_back(b);
  }
  {
    Buf b(len(4, 2));
    auto call = [&](std::size_t a, std::size_t e, double f0, double f1) {
      const Envelope env = in_hold_out(5, 12);
      const double mid = static_cast<double>(e - a) / kRate / 2;
      add_tone(b, a, e, f0, f1, {{2, 1, kPi / 2}}, two_levels(env, 1.0, db(-10), mid, 0.008));
      add_tone(b, a, e, f0, f1, {{1, 1}}, two_levels(env, db(-8), db(-8), mid, 0.008));
    };
    call(0, at_ms(115), 295, 205);
    call(at_ms(130), b.size(), 240, 170);
    clips.push_back(b);
  }
  // ultra-minimal: pure blips, 11 dB per 5 ms
  {
    Buf b(len(5, 0));
    add_tone(b, 0, b.size(), 2000, 2000, {{1, 1}}, strike(2.2));
    fade_end(b, 1);
    clips.push_back(b);
  }
  {
    Buf b(len(5, 1));
    add_tone(b, 0, b.size(), 1400, 1400, {{1, 1}}, strike(2.2));
    fade_end(b, 1);
    clips.push_back(b);
  }
  {
    Buf b(len(5, 2));
    add_tone(b, 0, at_ms(25), 700, 700, {{1, 1}}, strike(2.2));
    add_tone(b, at_ms(90), at_ms(115), 700, 700, {{1, 1}}, strike(2.2));
    clips.push_back(b);
  }
  return clips;
}

// Levels a clip to the common RMS and quantises it.
std::vector<std::int16_t> quantise(const Buf& b) {
  const double gain = db(talvex::kCueRmsDbfs) / rms(b);
  std::vector<std::int16_t> out(b.size());
  for (std::size_t i = 0; i < b.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::clamp(std::lround(b[i] * gain * 32767.0), -32768L, 32767L));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cue_clips_gen OUTPUT.cpp | --levels\n");
    return 2;
  }
  const auto clips = synthesise();
  std::vector<std::vector<std::int16_t>> pcm;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    if (clips[i].size() != talvex::kCueClipSamples[i / 3][i % 3]) {
      std::fprintf(stderr, "cue_clips_gen: clip %zu has %zu samples\n", i, clips[i].size());
      return 1;
    }
    pcm.push_back(quantise(clips[i]));
  }
  if (std::string(argv[1]) == "--levels") {
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      double e = 0, peak = 0;
      for (auto v : pcm[i]) {
        e += (v / 32768.0) * (v / 32768.0);
        peak = std::max(peak, std::abs(v / 32768.0));
      }
      std::printf("clip %2zu: %5zu samples  rms %6.2f dBFS  peak %6.2f dBFS  first %d last %d\n", i, pcm[i].size(),
                  10 * std::log10(e / static_cast<double>(pcm[i].size())), 20 * std::log10(peak), pcm[i].front(),
                  pcm[i].back());
    }
    return 0;
  }
  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::perror(tmp.c_str());
    return 1;
  }
  std::fprintf(f, "// Generated at build time by tools/cue_clips_gen.cpp; do not edit.\n");
  std::fprintf(f, "#include <cstddef>\n#include <cstdint>\n\nnamespace talvex::detail {\n\n");
  std::fprintf(f, "extern const std::uint8_t kCueClipBytes[];\nextern const std::size_t kCueClipOffsets[];\n\n");
  std::fprintf(f, "alignas(2) const std::uint8_t kCueClipBytes[] = {");
  std::size_t count = 0;
  std::vector<std::size_t> offsets{0};
  for (const auto& c : pcm) {
    for (std::int16_t v : c) {
      const auto u = static_cast<std::uint16_t>(v);
      for (unsigned byte : {unsigned{u} & 0xFFu, unsigned{u} >> 8u}) std::fprintf(f, "%s%u,", count++ % 24 == 0 ? "\n" : "", byte);
    }
    offsets.push_back(count);
  }
  std::fprintf(f, "\n};\n\nconst std::size_t kCueClipOffsets[] = {");
  for (std::size_t o : offsets) std::fprintf(f, "%zu,", o);
  std::fprintf(f, "};\n\n}  // namespace talvex::detail\n");
  if (std::fclose(f) != 0 || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
