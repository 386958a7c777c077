// zhp-vad-probe: plays the processor's part against a real virtual device. Connects a bridge on the
// session's audio system, pulls blocks on a clock-paced thread as an audio device would, and writes
// what it pulled to a WAV file; then releases the bridge.
//
//   zhp-vad-probe [-r rate] [-c bridgeChannels] [-n outputChannels] [-b block] [-s seconds]
//                 [-d outputDeviceName] -o out.wav
//
// Standard output, one line each, flushed: "connected <rate> <channels> <block>", "sound" at the
// first pulled value that is not silence, "rate <n>" when the bridge reports a new rate,
// "disconnected", then "pulls <n> written <n> resyncs <n>" (the ring's resynchronisations once the
// sound had begun). Exit 1 when the bridge cannot be made.

#include <getopt.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "vad/SharedMemory.h"
#include "vad/VirtualAudioDevice.h"

namespace {

class Callback : public vad::ICallback {
 public:
  bool ICallback_Connected(vad::VirtualAudioDevice*, int rate, int channels, int block) override {
    std::printf("connected %d %d %d\n", rate, channels, block);
    std::fflush(stdout);
    return true;
  }
  void ICallback_volumeOrMuteChanged(float, bool) override {}
  void ICallback_Disconnected() override {
    std::printf("disconnected\n");
    std::fflush(stdout);
  }
  void ICallback_sampleRateChanged(int rate) override {
    std::printf("rate %d\n", rate);
    std::fflush(stdout);
  }
};

void writeWav(const std::string& path, const std::vector<float>& interleaved, int channels, int rate) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  const std::uint32_t data = std::uint32_t(interleaved.size() * sizeof(float));
  auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
  std::fwrite("RIFF", 1, 4, f);
  u32(36 + data);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(3);
  u16(std::uint16_t(channels));
  u32(std::uint32_t(rate));
  u32(std::uint32_t(rate * channels * 4));
  u16(std::uint16_t(channels * 4));
  u16(32);
  std::fwrite("data", 1, 4, f);
  u32(data);
  std::fwrite(interleaved.data(), sizeof(float), interleaved.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  int rate = 48000, channels = 2, outputs = 2, block = 512;
  double seconds = 3.0;
  std::string out, device = "Test-Output";
  int option;
  while ((option = ::getopt(argc, argv, "r:c:n:b:s:o:d:")) != -1) {
    switch (option) {
      case 'r':
        rate = std::atoi(optarg);
        break;
      case 'c':
        channels = std::atoi(optarg);
        break;
      case 'n':
        outputs = std::atoi(optarg);
        break;
      case 'b':
        block = std::atoi(optarg);
        break;
      case 's':
        seconds = std::atof(optarg);
        break;
      case 'o':
        out = optarg;
        break;
      case 'd':
        device = optarg;
        break;
      default:
        return 2;
    }
  }
  if (out.empty() || rate <= 0 || block <= 0 || outputs <= 0 || seconds <= 0) return 2;

  // What the holder does when its device starts.
  vad::setUpSharedMemory();
  vad::writeOutputDeviceName(device);
  Callback callback;
  std::unique_ptr<vad::VirtualAudioDevice> bridge;
  try {
    bridge = vad::createVAD(rate, channels, block, &callback);
  } catch (const std::exception& e) {
    std::printf("create failed: %s\n", e.what());
    return 1;
  }

  const long blocks = long(seconds * rate / block);
  std::vector<float> recorded(std::size_t(blocks) * block * outputs, 0.0f);
  std::vector<std::vector<float>> buffers(static_cast<std::size_t>(outputs),
                                          std::vector<float>(static_cast<std::size_t>(block)));
  std::vector<float*> pointers;
  for (auto& b : buffers) pointers.push_back(b.data());
  long written = 0;
  bool sound = false;
  std::uint32_t resyncsBeforeSound = 0;
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  const long period = long(1e9 * block / rate);
  for (long b = 0; b < blocks; ++b) {
    next.tv_nsec += period;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    for (auto& buffer : buffers) std::fill(buffer.begin(), buffer.end(), 0.0f);
    if (bridge->pullAudio(pointers.data(), outputs, block)) ++written;
    for (int f = 0; f < block; ++f) {
      for (int c = 0; c < outputs; ++c) {
        const float v = buffers[std::size_t(c)][std::size_t(f)];
        recorded[(std::size_t(b) * block + f) * outputs + c] = v;
        if (!sound && std::fabs(v) > 1e-4f) {
          sound = true;
          resyncsBeforeSound = bridge->resyncCount();
          std::printf("sound\n");
          std::fflush(stdout);
        }
      }
    }
  }
  // Resynchronisations once the sound had begun: the ring lost or repeated audio while it played.
  const std::uint32_t resyncs = sound ? bridge->resyncCount() - resyncsBeforeSound : 0;
  bridge.reset();
  writeWav(out, recorded, outputs, rate);
  std::printf("pulls %ld written %ld resyncs %u\n", blocks, written, resyncs);
  return 0;
}
