#pragma once
// A voiced tone with a little noise: input for the audio benchmarks, the same in every program.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

inline std::vector<float> speechlike(std::size_t n, std::uint32_t rate) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 220.0 * i / rate)) + noise(rng);
  return v;
}
