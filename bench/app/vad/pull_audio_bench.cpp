// The ring on the audio threads: the bridge's pull (8 ring channels into 12 output channels, and a
// stereo player's 2 into 2), and the sink's write of a stereo cycle into the 8-channel ring, 512
// frames each.

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vad/AudioSystem.h"
#include "vad/SharedMemory.h"
#include "vad/VirtualAudioDevice.h"

namespace {

class Callback : public vad::ICallback {
 public:
  bool ICallback_Connected(vad::VirtualAudioDevice*, int, int, int) override { return true; }
  void ICallback_volumeOrMuteChanged(float, bool) override {}
  void ICallback_Disconnected() override {}
  void ICallback_sampleRateChanged(int) override {}
};

// ring channels, output channels
void BM_PullAudio(benchmark::State& state) {
  const int kC = int(state.range(0)), kN = int(state.range(1));
  constexpr int kF = 512;
  const std::string name = "/zhp_vad_bench_" + std::to_string(::getpid());
  ::setenv(platform::kVadRingNameVariable, name.c_str(), 1);
  if (vad::setUpSharedMemory() != vad::kSetUpOk) {
    state.SkipWithError("no ring");
    return;
  }
  platform::VadRing* ring = vad::readSharedBufferStruct();
  std::vector<float> frames(std::size_t(kF) * kC, 0.5f);
  for (int i = 0; i < 16; ++i) platform::vadWriteFrames(ring, frames.data(), kC, kF);
  platform::vadSetActive(ring, true);

  Callback callback;
  auto bridge = vad::createVAD(48000, kC, kF, &callback, vad::audiosystem::createNullAudioSystem());
  std::vector<std::vector<float>> outputs(kN, std::vector<float>(kF));
  std::vector<float*> pointers;
  for (auto& o : outputs) pointers.push_back(o.data());
  // The writer keeps pace: its clock advances a block per pull, so the reader never resynchronises.
  for (int i = 0; i < 8; ++i) {
    platform::vadAddWriteTime(ring, kF);
    bridge->pullAudio(pointers.data(), kN, kF);
  }
  for (auto _ : state) {
    platform::vadAddWriteTime(ring, kF);
    benchmark::DoNotOptimize(bridge->pullAudio(pointers.data(), kN, kF));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kF);
  bridge.reset();
  ::shm_unlink(name.c_str());
}
BENCHMARK(BM_PullAudio)->Args({8, 12})->Args({2, 2});

// The sink's write of one graph cycle of a stereo player; the position goes round the whole ring, as
// in the sink, so most of what it writes is not in the cache.
void BM_WriteCycle(benchmark::State& state) {
  constexpr int kChannels = 2, kF = 512;
  auto* ring = static_cast<platform::VadRing*>(std::calloc(1, sizeof(platform::VadRing)));
  std::vector<float> cycle(std::size_t(kF) * kChannels);
  for (std::size_t i = 0; i < cycle.size(); ++i) cycle[i] = float(i % 97) / 97.0f - 0.5f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::vadWriteCycle(ring, cycle.data(), kChannels, kF, 128, false, false));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kF);
  std::free(ring);
}
BENCHMARK(BM_WriteCycle);

}  // namespace
