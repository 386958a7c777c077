// The processor's block call at 48 kHz and 512 frames (stereo and 12-channel 7.1.4), and how long
// a layout switch silences the audio (the processor mutex is held while the layout changes).
//
// Counters: "rt" is the share of the block's real-time period one call takes (0.01 = 1 %).

#include <benchmark/benchmark.h>

#include <chrono>

#include "ProcessorTestSupport.h"
#include "app/model/PluginData.h"

using namespace processortest;

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

std::unique_ptr<PluginProcessor> preparedProcessor(int outputs, const juce::String& layout) {
  auto processor = makeStandaloneProcessor();
  prepare(*processor, outputs, kRate, kBlock);
  processor->resetProcessorWithChannelSet(processor->getChannelSetList().indexOf(layout) + 1, true);
  pump(50);
  return processor;
}

void runBlocks(benchmark::State& state, int outputs, const juce::String& layout) {
  std::string why;
  if (!ensureEnvironment(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto processor = preparedProcessor(outputs, layout);
  juce::AudioBuffer<float> buffer(outputs, kBlock);
  juce::MidiBuffer midi;
  for (auto _ : state) {
    for (int c = 0; c < outputs; ++c) juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.1f, kBlock);
    processor->processBlock(buffer, midi);
    benchmark::DoNotOptimize(buffer.getReadPointer(0)[0]);
  }
  const double period = kBlock / kRate;
  // time per block / block period
  state.counters["rt"] =
      benchmark::Counter(period, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ProcessBlockStereo(benchmark::State& state) { runBlocks(state, 2, "Stereo"); }
void BM_ProcessBlock714(benchmark::State& state) { runBlocks(state, 12, "7.1.4 Surround"); }

// A switch between two layouts with the same bridge channel count: the time the audio thread
// plays silence (the processor mutex is held) per switch.
void BM_LayoutSwitchKeepingTheBridgeCount(benchmark::State& state) {
  std::string why;
  if (!ensureEnvironment(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto processor = preparedProcessor(12, "5.1 Surround");
  const int a = processor->getChannelSetList().indexOf("5.1 Surround") + 1;
  const int b = processor->getChannelSetList().indexOf("6.0 Surround") + 1;
  bool flip = false;
  for (auto _ : state) {
    processor->resetProcessorWithChannelSet(flip ? a : b, false);
    flip = !flip;
  }
  pump(50);
}

}  // namespace

BENCHMARK(BM_ProcessBlockStereo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessBlock714)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayoutSwitchKeepingTheBridgeCount)->Unit(benchmark::kMillisecond)->Iterations(10);
