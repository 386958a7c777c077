// The audio path: one block through the endpoint device's DSP, the custom routing, the meters, and
// the real-time rules (no allocation, no blocking lock, no system call) of the block call.

#include <gtest/gtest.h>

#include <cmath>

#include "ProcessorTestSupport.h"
#include "support/AllocationCounter.h"
#include "app/model/PluginData.h"
#include "support/AudioPathProbe.h"
#include "endpoint/device/EndpointDeviceImpl.h"
#include "platform/VadRing.h"
#include "support/TestSupport.h"
#include "vad/SharedMemory.h"

using namespace processortest;

namespace {

constexpr int kBlock = 512;

class ProcessorAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ensureEnvironment(why)) GTEST_SKIP() << why;
    clearSettings();
  }

  // Runs blocks of constant per-channel input until the output settles; the last block's value of
  // each channel (its middle sample).
  static std::vector<float> settle(PluginProcessor& processor, const std::vector<float>& input, int channels,
                                   int blocks = 40) {
    juce::AudioBuffer<float> buffer(channels, kBlock);
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b) {
      for (int c = 0; c < channels; ++c) {
        const float value = c < int(input.size()) ? input[size_t(c)] : 0.0f;
        juce::FloatVectorOperations::fill(buffer.getWritePointer(c), value, kBlock);
      }
      processor.processBlock(buffer, midi);
    }
    std::vector<float> out;
    for (int c = 0; c < channels; ++c) out.push_back(buffer.getSample(c, kBlock / 2));
    return out;
  }

  static int selectCustom(PluginProcessor& processor, int speakers, const juce::String& routing) {
    auto& model = *processor.getModel();
    juce::String document = "{\"inputInfo\":[";
    for (int i = 0; i < speakers; ++i) document << (i ? "," : "") << "{\"name\":\"I" << i << "\"}";
    document << "],\"speakerInfo\":[";
    for (int i = 0; i < speakers; ++i)
      document << (i ? "," : "") << "{\"name\":\"S" << i
               << "\",\"type\":\"FULLRANGE_SPEAKER\",\"associated_input\":{\"i\":" << i << "}}";
    document << "]}";
    model.customChannelsConfig = document;
    model.customChannelsRouting = routing;
    processor.resetProcessorWithChannelSet(processor.getChannelSetList().size(), true);
    pump();
    return speakers;
  }
};

}  // namespace

TEST_F(ProcessorAudio, CustomRoutingMovesInputsToTheirOutputs) {
  auto processor = makePlainProcessor();
  prepare(*processor, 4);
  const std::vector<float> input = {0.1f, 0.2f, 0.3f, 0.4f};

  selectCustom(*processor, 2, "0001");
  const auto identity = settle(*processor, input, 2);
  ASSERT_GT(std::fabs(identity[0]), 1e-4f);
  ASSERT_GT(std::fabs(identity[1]), 1e-4f);

  struct Case {
    const char* routing;
    int speakers;
    // For each output: the input whose identity output it carries (-1: silent).
    std::vector<int> from;
  };
  const std::vector<Case> table = {
      {"0100", 2, {1, 0}}, {"0000", 2, {1, -1}},  // the later input wins output 0
  };
  for (const auto& c : table) {
    selectCustom(*processor, c.speakers, c.routing);
    const auto out = settle(*processor, input, c.speakers);
    for (size_t o = 0; o < c.from.size(); ++o) {
      const float expected = c.from[o] < 0 ? 0.0f : identity[size_t(c.from[o])];
      EXPECT_NEAR(out[o], expected, 1e-4f) << c.routing << " output " << o;
    }
  }
}

TEST_F(ProcessorAudio, NamedLayoutsAreNeverRouted) {
  auto processor = makePlainProcessor();
  prepare(*processor, 2);
  auto& model = *processor->getModel();
  processor->resetProcessorWithChannelSet(processor->getChannelSetList().indexOf("Stereo") + 1, true);
  const auto before = settle(*processor, {0.1f, 0.2f}, 2);
  model.customChannelsRouting = "0100";
  processor->setUpCustomChannelRouting();
  const auto after = settle(*processor, {0.1f, 0.2f}, 2);
  EXPECT_NEAR(after[0], before[0], 1e-5f);
  EXPECT_NEAR(after[1], before[1], 1e-5f);
  EXPECT_LT(std::fabs(after[0]), std::fabs(after[1]));
}

// The parameter's default selection is no layout a reset applies: a fresh processor plays stereo
// on any device.
TEST_F(ProcessorAudio, AFreshProcessorPlaysOnEveryDevice) {
  for (const int outputs : {2, 4, 8, 12}) {
    SCOPED_TRACE(outputs);
    auto processor = makePlainProcessor();
    prepare(*processor, outputs);
    EXPECT_EQ(processor->getOutputChannelSet(), juce::AudioChannelSet::stereo());
    const auto out = settle(*processor, {0.1f, 0.2f}, outputs);
    EXPECT_GT(std::fabs(out[0]), 1e-3f);
    EXPECT_GT(std::fabs(out[1]), 1e-3f);
  }
}

// A saved custom layout of six speakers on a two-output device: stereo plays, said aloud, and the
// saved choice and document stay for a device that can play them.
TEST_F(ProcessorAudio, AStoredLayoutTheDeviceCannotPlayFallsBackAndComesBackOnABiggerDevice) {
  juce::MemoryBlock saved;
  {
    auto processor = makePlainProcessor();
    prepare(*processor, 8);
    juce::String identity;  // every routing entry names its own output
    for (int i = 0; i < PluginProcessor::kMaxChannels; ++i) identity << juce::String(i).paddedLeft('0', 2);
    selectCustom(*processor, 6, identity);
    setHost(*processor, "channelSet", 33.0f);
    pump();
    ASSERT_EQ(processor->getModel()->outputChannelSet, juce::AudioChannelSet::discreteChannels(6));
    processor->getStateInformation(saved);
  }
  testsupport::LogCapture log;
  auto processor = makePlainProcessor();
  processor->setStateInformation(saved.getData(), int(saved.getSize()));
  pump();
  // As the holder opens a device: one channel first, then all of them.
  prepare(*processor, 1);
  settle(*processor, {0.1f}, 1, 1);
  prepare(*processor, 2);
  EXPECT_TRUE(log.has(zolva::log::WARNING,
                      "Stored layout 'Custom' (6 channels) cannot play on the device's 2 outputs; playing 'Stereo' "
                      "instead"));
  EXPECT_EQ(processor->getOutputChannelSet(), juce::AudioChannelSet::stereo());
  EXPECT_EQ(processor->getModel()->outputChannelSet, juce::AudioChannelSet::stereo());
  EXPECT_EQ(processor->currentChannelSetToDropDownID(), processor->getChannelSetList().indexOf("Stereo") + 1);
  const auto out = settle(*processor, {0.1f, 0.2f}, 2);
  EXPECT_GT(std::fabs(out[0]), 1e-3f);
  EXPECT_GT(std::fabs(out[1]), 1e-3f);
  EXPECT_FLOAT_EQ(hostValue(*processor, "channelSet"), 33.0f);

  prepare(*processor, 8);
  EXPECT_EQ(processor->getModel()->outputChannelSet, juce::AudioChannelSet::discreteChannels(6));
  const auto wide = settle(*processor, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 8);
  for (int c = 0; c < 6; ++c) EXPECT_GT(std::fabs(wide[size_t(c)]), 1e-3f) << c;
}

// The user's channel order of a named layout moves the channels on the loudspeakers: at once when
// the order list closes, and again after a restart from the saved state.
TEST_F(ProcessorAudio, AStoredChannelOrderSwapsTheLoudspeakers) {
  auto processor = makePlainProcessor();
  prepare(*processor, 2);
  processor->resetProcessorWithChannelSet(processor->getChannelSetList().indexOf("Stereo") + 1, true);
  auto& model = *processor->getModel();
  const auto plain = settle(*processor, {0.1f, 0.2f}, 2);
  ASSERT_LT(std::fabs(plain[0]), std::fabs(plain[1]));

  // As the order list stores it when it closes.
  model.channelMapping = juce::JSON::parse(R"([["Stereo","R,L,"]])");
  model.updateSpeakersFromAudioChannelSet(*model.serverInfo, model.outputChannelSet);
  model.speakersChanged.set(-1, true);
  pump(100);
  const auto swapped = settle(*processor, {0.1f, 0.2f}, 2);
  EXPECT_NEAR(swapped[0], plain[1], 1e-5f);
  EXPECT_NEAR(swapped[1], plain[0], 1e-5f);

  juce::MemoryBlock saved;
  processor->getStateInformation(saved);
  processor.reset();
  auto restarted = makePlainProcessor();
  restarted->setStateInformation(saved.getData(), int(saved.getSize()));
  pump();
  prepare(*restarted, 2);
  EXPECT_EQ(restarted->getModel()->serverInfo->state()->inputInfos[0].name(), "Right");
  const auto again = settle(*restarted, {0.1f, 0.2f}, 2);
  EXPECT_NEAR(again[0], plain[1], 1e-5f);
  EXPECT_NEAR(again[1], plain[0], 1e-5f);
}

TEST_F(ProcessorAudio, TooFewChannelsAreSilentAndLeaveTheMetersAlone) {
  auto processor = makePlainProcessor();
  prepare(*processor, 2);
  auto& model = *processor->getModel();
  settle(*processor, {0.5f, 0.5f}, 2);
  const float peak = model.outputPeaks[0].load();
  ASSERT_GT(peak, 0.0f);
  const int n = model.endpointDevice->processingChannelCount();
  ASSERT_GE(n, 2);
  juce::AudioBuffer<float> narrow(n - 1, kBlock);
  juce::FloatVectorOperations::fill(narrow.getWritePointer(0), 0.5f, kBlock);
  juce::MidiBuffer midi;
  processor->processBlock(narrow, midi);
  EXPECT_EQ(narrow.getMagnitude(0, kBlock), 0.0f);
  EXPECT_EQ(model.outputPeaks[0].load(), peak);
}

TEST_F(ProcessorAudio, ChannelsBeyondTheDescriptionsInputsAreClearedBeforeTheDsp) {
  auto processor = makePlainProcessor();
  prepare(*processor, 8);
  processor->resetProcessorWithChannelSet(processor->getChannelSetList().indexOf("Stereo") + 1, true);
  const auto out = settle(*processor, {0.1f, 0.1f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f}, 8);
  for (int c = 2; c < 8; ++c) EXPECT_EQ(out[size_t(c)], 0.0f) << c;
  EXPECT_GT(std::fabs(out[0]), 0.0f);
}

TEST_F(ProcessorAudio, OfflineRenderingBypassesTheDspWhenTheSettingSaysSo) {
  auto processor = makePlainProcessor();
  processor->setNonRealtime(true);
  prepare(*processor, 2);
  // The model keeps its switches (the runtime alone got every switch off), and audio still plays.
  EXPECT_TRUE(processor->getModel()->operationMode.get().filtering_enabled());
  const auto out = settle(*processor, {0.25f, 0.25f}, 2);
  EXPECT_GT(std::fabs(out[0]), 0.0f);
}

TEST_F(ProcessorAudio, ReportedLatencyFollowsTheDevice) {
  auto processor = makePlainProcessor();
  prepare(*processor, 2);
  EXPECT_EQ(processor->getLatencySamples(), processor->getModel()->endpointDevice->getLatency());
}

TEST_F(ProcessorAudio, BlockCallAllocatesNothingTakesNoBlockingLockAndMakesNoSystemCall) {
  auto processor = makeStandaloneProcessor();
  prepare(*processor, 8);
  selectCustom(*processor, 2, "0100");  // a custom layout: the routing runs too
  platform::VadRing* ring = vad::readSharedBufferStruct();
  ASSERT_NE(ring, nullptr);
  std::vector<float> tone(size_t(kBlock) * 2);
  for (int f = 0; f < kBlock; ++f) tone[size_t(f) * 2] = tone[size_t(f) * 2 + 1] = 0.25f * std::sin(0.13f * float(f));
  juce::AudioBuffer<float> buffer(8, kBlock);
  juce::MidiBuffer midi;
  // The ring's writer, one block ahead of every call, as the sink helper would be.
  auto block = [&] {
    platform::vadWriteFrames(ring, tone.data(), 2, kBlock);
    processor->processBlock(buffer, midi);
  };
  platform::vadSetActive(ring, true);
  // Past the quiet start after the prepare and the ring's own delay.
  for (int i = 0; i < 60; ++i) block();
  ASSERT_GT(buffer.getMagnitude(1, 0, kBlock), 0.0f) << "the ring's audio reaches the output (routed to channel 1)";

  {
    testsupport::ThreadAllocationCounter counter;
    for (int i = 0; i < 20; ++i) block();
    EXPECT_EQ(counter.stop(), 0u);
  }
  const auto report = testsupport::traceAudioPath([&](testsupport::AudioPathProbe& probe) {
    testsupport::LockCounter locks;
    probe.arm();
    for (int i = 0; i < 20; ++i) block();
    probe.disarm();
    return int(locks.stop());
  });
  platform::vadSetActive(ring, false);
  if (!report.available) GTEST_SKIP() << report.reason;
  EXPECT_TRUE(report.finished);
  EXPECT_EQ(report.systemCalls, 0) << report.callNumbers;
  EXPECT_EQ(report.locks, report.tryLocks);
}
