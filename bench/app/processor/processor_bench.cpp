// The processor's block call as the program runs it, at 48 kHz and 512 frames: a writer fills the
// virtual device's ring one block ahead of every call (as the sink helper does), a DRFIR slot as
// long as the runtime takes is loaded and filtering is on; and how long a layout switch silences
// the audio, heard on an audio thread that calls the processor every block period.
//
// Counters (each benchmark fails with an error instead of measuring a silent path):
//   rt       one call's share of the block period (0.01 = 1 %)
//   share    pull + routing + meters: the call minus the endpoint device's own block, as a share of
//            the block period
//   silence_ms  the longest run of silent output around one switch (the benchmark time is the mean)
//   held_ms     how long the switch call held the message thread
//   restarts    device restarts answered (a switch to another ring channel count)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProcessorTestSupport.h"
#include "app/model/PluginData.h"
#include "endpoint/audio/Block.h"
#include "endpoint/device/EndpointDeviceImpl.h"
#include "parameter/ActiveSlot.h"
#include "platform/VadRing.h"
#include "vad/SharedMemory.h"
#include "zhdsp/zhdsp.h"

using namespace processortest;
namespace ep = zio::endpoint;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kPeriod = kBlock / kRate;
constexpr int kSlot = 1;
// The bridge carries at most this many ring channels.
constexpr int kMaxRingChannels = 8;

// A DRFIR slot: one diagonal cell per channel, with as many low- and full-rate taps as the runtime
// takes (a decaying, sign-changing response: nothing the DSP could skip).
ep::FilterSlot drfirSlot(int channels, int lowTaps, int highTaps) {
  ep::FilterSlot slot;
  ep::FilterSection& rc = (*slot.mutable_sections())[0];
  rc.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  rc.set_filter_type(ep::DUAL_RATE_FILTER);
  ep::FilterMatrix& matrix = (*rc.mutable_rates())[int(kRate)];
  for (int c = 0; c < channels; ++c) {
    ep::FilterCell* cell = matrix.add_cells();
    cell->set_input_idx(c);
    cell->set_output_idx(c);
    auto* drfir = cell->mutable_drfir();
    for (int n = 0; n < lowTaps; ++n)
      drfir->mutable_fir_lo()->add_fir_taps((n == 0 ? 0.5f : 0.05f) * std::exp(-n / 200.0f) * ((n + c) % 3 ? 1 : -1));
    for (int n = 0; n < highTaps; ++n)
      drfir->mutable_fir_hi()->add_fir_taps((n == 3 ? 0.4f : 0.01f) * std::exp(-n / 100.0f) * ((n + c) % 2 ? 1 : -1));
    drfir->set_delay_hi(100 + c);
  }
  return slot;
}

// A processor made and prepared as the program's holder does, its ring, and one block's buffers.
struct Rig {
  std::unique_ptr<PluginProcessor> processor;
  platform::VadRing* ring = nullptr;
  int outputs = 0;
  int ringChannels = 0;
  std::vector<float> ringBlock;
  double phase = 0.0;
  juce::AudioBuffer<float> buffer;
  juce::MidiBuffer midi;

  plugindata::PluginData& model() { return *processor->getModel(); }
  EndpointDeviceImpl& device() { return *model().endpointDevice; }

  // One block of a 1 kHz tone at -12 dBFS on every ring channel, as the helper writes it.
  void writeRing() {
    for (int f = 0; f < kBlock; ++f) {
      const float v = 0.25f * float(std::sin(phase));
      phase += juce::MathConstants<double>::twoPi * 1000.0 / kRate;
      for (int c = 0; c < ringChannels; ++c) ringBlock[size_t(f * ringChannels + c)] = v;
    }
    phase = std::fmod(phase, juce::MathConstants<double>::twoPi);
    platform::vadWriteFrames(ring, ringBlock.data(), ringChannels, kBlock);
  }

  void block() {
    writeRing();
    processor->processBlock(buffer, midi);
  }

  // The layout box's id of a layout; the empty name stands for the custom layout (the last item).
  int index(const juce::String& layout) const {
    const auto& list = processor->getChannelSetList();
    return layout.isEmpty() ? list.size() : list.indexOf(layout) + 1;
  }

  // Stores the slot in the store of the current layout.
  void store(int channels) {
    const auto& config = device().dspConfig();
    model().filterManager->setFilterForSlot(
        kSlot,
        std::make_shared<ep::FilterSlot>(drfirSlot(channels, config.drfir_num_lo_taps, config.drfir_num_hi_taps)), {},
        "");
  }

  bool roomCorrectionOn() {
    uint8_t enabled = 0;
    return device().runtime() != nullptr && zhdsp_drc_is_enabled(device().runtime(), &enabled) == 0 && enabled == 1;
  }
};

// The program's processor on `outputs` channels with `layout`; the slot stored for every layout in
// `slotLayouts` (its channel count), then the first of them selected, filtering on, the slot
// active, and the tone running. False with the reason when it cannot measure what it should.
bool makeRig(Rig& rig, int outputs, const std::vector<juce::String>& slotLayouts, std::string& why,
             const std::function<void(plugindata::PluginData&)>& beforeLayouts = {}) {
  if (!ensureEnvironment(why)) return false;
  clearSettings();
  rig.processor = makeStandaloneProcessor();
  rig.outputs = outputs;
  prepare(*rig.processor, outputs, kRate, kBlock);
  if (beforeLayouts) beforeLayouts(rig.model());
  for (auto it = slotLayouts.rbegin(); it != slotLayouts.rend(); ++it) {
    const int id = rig.index(*it);
    if (id < 1) {
      why = "no layout " + it->toStdString();
      return false;
    }
    rig.processor->resetProcessorWithChannelSet(id, true);
    // Another ring channel count asks the holder to restart the device: release and prepare again.
    rig.processor->releaseResources();
    rig.processor->prepareToPlay(kRate, kBlock);
    pump(30);
    rig.store(rig.model().outputChannelSet.size());
  }
  ep::OperationMode mode;
  mode.set_filtering_enabled(true);
  mode.set_delay_enabled(true);
  mode.set_gain_enabled(true);
  rig.model().operationMode.set(-1, mode);
  rig.model().activeSlot.set(-1, ActiveSlot{kSlot});
  if (!pumpUntil([&] { return rig.roomCorrectionOn(); }, 20000)) {
    why = "the DRFIR slot did not load";
    return false;
  }
  rig.ring = vad::readSharedBufferStruct();
  if (rig.ring == nullptr) {
    why = "no ring";
    return false;
  }
  rig.ringChannels = std::min(outputs, kMaxRingChannels);
  rig.ringBlock.assign(size_t(kBlock * rig.ringChannels), 0.0f);
  rig.buffer.setSize(outputs, kBlock);
  platform::vadSetActive(rig.ring, true);
  // Past the quiet start after a prepare, the ring's warm-up and the filter's fade-in.
  float level = 0.0f;
  for (int i = 0; i < 200; ++i) {
    rig.block();
    if (i % 20 == 0) pump(1);
  }
  for (int i = 0; i < 10; ++i) {
    rig.block();
    level = std::max(level, rig.buffer.getMagnitude(0, kBlock));
  }
  if (level <= 1e-4f) {
    why = "the output is silent: the path under measure is not the one that plays";
    return false;
  }
  return true;
}

void report(benchmark::State& state, double seconds, std::int64_t calls) {
  if (calls > 0) state.counters["rt"] = benchmark::Counter(seconds / double(calls) / kPeriod);
}

void runBlocks(benchmark::State& state, int outputs, const juce::String& layout) {
  Rig rig;
  std::string why;
  if (!makeRig(rig, outputs, {layout}, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  double total = 0.0;
  for (auto _ : state) {
    rig.writeRing();
    const auto begin = Clock::now();
    rig.processor->processBlock(rig.buffer, rig.midi);
    const auto end = Clock::now();
    benchmark::DoNotOptimize(rig.buffer.getReadPointer(0)[0]);
    const double seconds = std::chrono::duration<double>(end - begin).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  report(state, total, state.iterations());
  platform::vadSetActive(rig.ring, false);
}

void BM_ProcessBlockStereoDrfir(benchmark::State& state) { runBlocks(state, 2, "Stereo"); }
void BM_ProcessBlock714Drfir(benchmark::State& state) { runBlocks(state, 12, "7.1.4 Surround"); }

// Everything the processor does around the DSP on 12 channels: the pull from the ring, the custom
// routing (a 12-speaker custom layout, every output fed from another input) and the meters. Each
// iteration times the whole call and then the endpoint device's block alone on the same input; the
// benchmark's time is the whole call, "share" the mean difference (single differences are noisy on
// a loaded machine, their mean is not).
void BM_PullRoutingMeters12(benchmark::State& state) {
  constexpr int kSpeakers = 12;
  juce::String document = "{\"inputInfo\":[";
  for (int i = 0; i < kSpeakers; ++i) document << (i ? "," : "") << "{\"name\":\"I" << i << "\"}";
  document << "],\"speakerInfo\":[";
  for (int i = 0; i < kSpeakers; ++i)
    document << (i ? "," : "") << "{\"name\":\"S" << i
             << "\",\"type\":\"FULLRANGE_SPEAKER\",\"associated_input\":{\"i\":" << i << "}}";
  document << "]}";
  juce::String routing;
  for (int i = 0; i < kSpeakers; ++i) routing << juce::String(kSpeakers - 1 - i).paddedLeft('0', 2);

  Rig rig;
  std::string why;
  const auto custom = [&](plugindata::PluginData& model) {
    model.customChannelsConfig = document;
    model.customChannelsRouting = routing;
  };
  if (!makeRig(rig, kSpeakers, {juce::String()}, why, custom)) {
    state.SkipWithError(why.c_str());
    return;
  }
  if (rig.model().outputChannelSet.size() != kSpeakers) {
    state.SkipWithError("the custom layout did not apply");
    return;
  }
  juce::AudioBuffer<float> scratch(kSpeakers, kBlock);
  std::vector<float*> pointers(kSpeakers);
  double whole = 0.0, dsp = 0.0;
  for (auto _ : state) {
    rig.writeRing();
    auto begin = Clock::now();
    rig.processor->processBlock(rig.buffer, rig.midi);
    auto end = Clock::now();
    const double call = std::chrono::duration<double>(end - begin).count();
    // The same input through the endpoint device alone.
    for (int c = 0; c < kSpeakers; ++c) {
      scratch.copyFrom(c, 0, rig.buffer, kSpeakers - 1 - c, 0, kBlock);
      pointers[size_t(c)] = scratch.getWritePointer(c);
    }
    audio::Block block{pointers.data(), kSpeakers, kBlock, false};
    begin = Clock::now();
    rig.device().processBlock(block);
    end = Clock::now();
    const double alone = std::chrono::duration<double>(end - begin).count();
    state.SetIterationTime(call);
    whole += call;
    dsp += alone;
  }
  const double n = double(state.iterations());
  if (n > 0) {
    state.counters["share"] = benchmark::Counter(std::max(0.0, whole - dsp) / n / kPeriod);
    state.counters["rt"] = benchmark::Counter(whole / n / kPeriod);
    state.counters["dsp_rt"] = benchmark::Counter(dsp / n / kPeriod);
  }
  platform::vadSetActive(rig.ring, false);
}

// The audio device's thread: one call every block period, the ring written just before, and a
// record of which blocks came out silent (every sample zero on every channel).
class PacedAudio : private juce::MessageListener {
 public:
  explicit PacedAudio(Rig& rig) : m_rig(rig), m_silent(kCapacity, 0) {
    m_rig.processor->setRestartListener(this);
    start();
  }
  ~PacedAudio() override {
    stop();
    m_rig.processor->setRestartListener(nullptr);
  }

  int blocks() const { return m_count.load(); }
  bool silent(int block) const { return m_silent[size_t(block) % kCapacity] != 0; }
  int restarts() const { return m_restarts; }

  // The longest run of silent blocks from `from` up to the last block run.
  int longestSilence(int from) const {
    int longest = 0, run = 0;
    for (int b = std::max(0, from); b < blocks(); ++b) {
      run = silent(b) ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    return longest;
  }

 private:
  static constexpr size_t kCapacity = 1 << 16;

  void start() {
    m_stop.store(false);
    m_thread = std::thread([this] {
      auto next = Clock::now();
      const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kPeriod));
      while (!m_stop.load()) {
        next += period;
        std::this_thread::sleep_until(next);
        m_rig.block();
        bool quiet = true;
        for (int c = 0; c < m_rig.buffer.getNumChannels() && quiet; ++c)
          quiet = m_rig.buffer.hasBeenCleared() || m_rig.buffer.getMagnitude(c, 0, kBlock) == 0.0f;
        const int index = m_count.load();
        m_silent[size_t(index) % kCapacity] = quiet ? 1 : 0;
        m_count.store(index + 1);
      }
    });
  }
  void stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }

  // The holder's answer to a restart request: the device stops, the processor is released and
  // prepared again, the device starts. The blocks it misses count as silence.
  void handleMessage(const juce::Message&) override {
    ++m_restarts;
    const auto stopped = Clock::now();
    stop();
    m_rig.processor->releaseResources();
    m_rig.processor->prepareToPlay(kRate, kBlock);
    const int missed = int(std::chrono::duration<double>(Clock::now() - stopped).count() / kPeriod);
    for (int i = 0; i < missed; ++i) {
      const int index = m_count.load();
      m_silent[size_t(index) % kCapacity] = 1;
      m_count.store(index + 1);
    }
    start();
  }

  Rig& m_rig;
  std::vector<char> m_silent;
  std::atomic<int> m_count{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  int m_restarts = 0;
};

// Switches between two layouts while the tone plays on a paced audio thread; each iteration is one
// switch, timed by the silence it caused.
void runSwitches(benchmark::State& state, int outputs, const juce::String& a, const juce::String& b) {
  Rig rig;
  std::string why;
  if (!makeRig(rig, outputs, {a, b}, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  PacedAudio audio(rig);
  auto playing = [&] {
    const int n = audio.blocks();
    if (n < 10) return false;
    for (int i = n - 10; i < n; ++i)
      if (audio.silent(i)) return false;
    return true;
  };
  if (!pumpUntil(playing, 10000)) {
    state.SkipWithError("the tone does not play on the paced audio thread");
    return;
  }
  const int ids[2] = {rig.index(a), rig.index(b)};
  int flip = 1;
  double longest = 0.0, held = 0.0;
  for (auto _ : state) {
    const int from = audio.blocks();
    const auto begin = Clock::now();
    rig.processor->resetProcessorWithChannelSet(ids[flip], false);
    held = std::max(held, std::chrono::duration<double>(Clock::now() - begin).count());
    flip = 1 - flip;
    // Until the tone is back (the restart, when one is asked for, runs here too).
    const bool back = pumpUntil([&] { return audio.blocks() > from + 2 && playing(); }, 10000);
    const double silence = audio.longestSilence(from - 2) * kPeriod;
    if (!back) {
      state.SkipWithError("the tone did not come back after the switch");
      break;
    }
    state.SetIterationTime(silence);
    longest = std::max(longest, silence);
  }
  state.counters["silence_ms"] = benchmark::Counter(1000.0 * longest);
  state.counters["held_ms"] = benchmark::Counter(1000.0 * held);
  state.counters["restarts"] = benchmark::Counter(audio.restarts());
}

void BM_LayoutSwitch51To60(benchmark::State& state) { runSwitches(state, 12, "5.1 Surround", "6.0 Surround"); }
void BM_LayoutSwitch71To714(benchmark::State& state) { runSwitches(state, 12, "7.1 Surround", "7.1.4 Surround"); }
// Another bridge channel count: the device restarts (reported, no goal).
void BM_LayoutSwitchWithRestartStereoTo51(benchmark::State& state) { runSwitches(state, 12, "Stereo", "5.1 Surround"); }

}  // namespace

BENCHMARK(BM_ProcessBlockStereoDrfir)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessBlock714Drfir)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PullRoutingMeters12)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayoutSwitch51To60)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LayoutSwitch71To714)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LayoutSwitchWithRestartStereoTo51)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);
