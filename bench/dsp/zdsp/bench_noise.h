// Test signals shared by the zdsp benchmarks.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace zdsp_bench {

// n samples drawn evenly from [-scale, scale], the same for the same seed.
inline std::vector<float> noise(std::size_t n, unsigned seed = 1, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

}  // namespace zdsp_bench
