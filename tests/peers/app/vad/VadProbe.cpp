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
// sound had begun) and "late <n> worst <ms> caught <n> realigns <n>": the pulls, once the sound had
// begun, that this process made more than a period after their time (the probe is not a node of the
// graph, so no one else sees it stall), the reader's own counts of reaching frames the writer had
// not written and of moving back to its distance; then "writer-silent <n> worst <ms>": the pulls at
// which the writer's last write (its stamp in the ring, made in the graph's cycle) was older than the
// reader's latency, so that no reader could have had those frames. Exit 1 when the bridge cannot be
// made.

#include <getopt.h>
#include <time.h>

#include <algorithm>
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
  vad::RingReaderCounters countersBeforeSound;
  long late = 0;
  double worstLateMs = 0.0;
  // Per pull, how long the writer had been silent; counted from the first pull with sound to the
  // last one (after the player ends, the writer may rightly stop).
  std::vector<double> writerSilentMs(std::size_t(blocks), 0.0);
  long lastSoundBlock = -1, firstSoundBlock = -1;
  const platform::VadRing* ring = vad::readSharedBufferStruct();
  const double latencyMs = 1000.0 * platform::kVadReaderLatency / rate;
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
    if (sound) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const double lateNs = double(now.tv_sec - next.tv_sec) * 1e9 + double(now.tv_nsec - next.tv_nsec);
      if (lateNs > double(period)) {
        ++late;
        worstLateMs = std::max(worstLateMs, lateNs / 1e6);
      }
      const std::uint64_t stamp = ring ? __atomic_load_n(&ring->lastWriteNs, __ATOMIC_ACQUIRE) : 0;
      const std::uint64_t nowNs = std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
      writerSilentMs[std::size_t(b)] = stamp && nowNs > stamp ? double(nowNs - stamp) / 1e6 : 0.0;
    }
    for (auto& buffer : buffers) std::fill(buffer.begin(), buffer.end(), 0.0f);
    if (bridge->pullAudio(pointers.data(), outputs, block)) ++written;
    for (int f = 0; f < block; ++f) {
      for (int c = 0; c < outputs; ++c) {
        const float v = buffers[std::size_t(c)][std::size_t(f)];
        recorded[(std::size_t(b) * block + f) * outputs + c] = v;
        if (std::fabs(v) > 1e-4f) lastSoundBlock = b;
        if (!sound && std::fabs(v) > 1e-4f) {
          sound = true;
          firstSoundBlock = b;
          resyncsBeforeSound = bridge->resyncCount();
          vad::connectedRingCounters(&countersBeforeSound);
          std::printf("sound\n");
          std::fflush(stdout);
        }
      }
    }
  }
  // Resynchronisations once the sound had begun: the ring lost or repeated audio while it played.
  const std::uint32_t resyncs = sound ? bridge->resyncCount() - resyncsBeforeSound : 0;
  vad::RingReaderCounters counters = countersBeforeSound;
  vad::connectedRingCounters(&counters);
  bridge.reset();
  writeWav(out, recorded, outputs, rate);
  std::printf("pulls %ld written %ld resyncs %u\n", blocks, written, resyncs);
  std::printf("late %ld worst %.1f caught %llu realigns %u\n", late, worstLateMs,
              static_cast<unsigned long long>(counters.caughtWriter - countersBeforeSound.caughtWriter),
              counters.realigns - countersBeforeSound.realigns);
  long writerSilent = 0;
  double worstWriterSilentMs = 0.0;
  for (long b = firstSoundBlock; b >= 0 && b <= lastSoundBlock; ++b) {
    const double silentMs = writerSilentMs[std::size_t(b)];
    if (silentMs > latencyMs) ++writerSilent;
    worstWriterSilentMs = std::max(worstWriterSilentMs, silentMs);
  }
  std::printf("writer-silent %ld worst %.1f\n", writerSilent, worstWriterSilentMs);
  return 0;
}
