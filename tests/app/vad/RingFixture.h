#pragma once
// A ring in ordinary memory and a writer that fills it with values that tell frame and channel
// apart, for checking what a reader takes from where.

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/VadRing.h"

namespace vadtest {

// Value of writer frame g (counted from the writer's start) on ring channel c: never 0, exact in
// a float, and inside full scale (the reader bounds larger values): the code ringCode(g, c) over 2^20.
constexpr float kRingValueScale = 1048576.0f;
inline long ringCode(long g, int c) { return (g % 100000) * 10 + c + 1; }
inline float ringValue(long g, int c) { return float(ringCode(g, c)) / kRingValueScale; }

struct RingFixture {
  RingFixture() : ring(static_cast<platform::VadRing*>(std::calloc(1, sizeof(platform::VadRing))), &std::free) {}

  // Writes `frames` frames of `channels` channels, continuing the writer's frame count.
  void write(int frames, int channels = 8) {
    std::vector<float> block(std::size_t(frames) * channels);
    for (int f = 0; f < frames; ++f) {
      for (int c = 0; c < channels; ++c) block[std::size_t(f) * channels + c] = ringValue(written + f, c);
    }
    platform::vadWriteFrames(ring.get(), block.data(), channels, std::uint32_t(frames));
    written += frames;
  }

  std::unique_ptr<platform::VadRing, void (*)(void*)> ring;
  long written = 0;  // frames the writer has written
};

// N output channels of F frames, pre-filled with a marker so that "untouched" can be told.
struct Outputs {
  Outputs(int n, int f, float marker = -7.0f) : data(std::size_t(n), std::vector<float>(std::size_t(f), marker)) {
    for (auto& channel : data) pointers.push_back(channel.data());
  }
  float* const* get() { return pointers.data(); }
  bool allEqual(float v) const {
    for (const auto& channel : data) {
      for (float x : channel) {
        if (x != v) return false;
      }
    }
    return true;
  }
  std::vector<std::vector<float>> data;
  std::vector<float*> pointers;
};

}  // namespace vadtest
