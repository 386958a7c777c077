// The audio path: one block through the endpoint device's DSP, the custom routing, the meters, and
// the real-time rules (no allocation, no blocking lock, no system call) of the block call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProcessorTestSupport.h"
#include "support/AllocationCounter.h"
#include "app/model/PluginData.h"
#include "support/AudioPathProbe.h"
#include "endpoint/device/EndpointDeviceImpl.h"
#include "platform/VadRing.h"
#include "support/TestSupport.h"
#include "vad/SharedMemory.h"
#include "vad/VirtualAudioDevice.h"
#include "zio/endpoint/filter_slot.pb.h"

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

// A stored layout wider than a reopened device whose outputs no named layout has (ten, which the
// holder opens as ten discrete channels): the default plays, not a custom layout without a document.
TEST_F(ProcessorAudio, AStoredLayoutWiderThanADeviceOfUnnamedWidthPlaysStereo) {
  auto processor = makePlainProcessor();
  prepare(*processor, 12);
  setHost(*processor, "channelSet", float(processor->getChannelSetList().indexOf("7.1.4 Surround") + 1));
  pump();
  ASSERT_EQ(processor->getOutputChannelSet(), juce::AudioChannelSet::create7point1point4());
  settle(*processor, std::vector<float>(12, 0.1f), 12);
  testsupport::LogCapture log;
  prepare(*processor, 10);
  EXPECT_EQ(processor->getOutputChannelSet(), juce::AudioChannelSet::stereo());
  EXPECT_TRUE(log.has(zolva::log::WARNING,
                      "Stored layout '7.1.4 Surround' (12 channels) cannot play on the device's 10 outputs; "
                      "playing 'Stereo' instead"));
  const auto out = settle(*processor, std::vector<float>(10, 0.1f), 10);
  EXPECT_GT(std::fabs(out[0]), 1e-3f);
  EXPECT_GT(std::fabs(out[1]), 1e-3f);
  EXPECT_FLOAT_EQ(hostValue(*processor, "channelSet"),
                  float(processor->getChannelSetList().indexOf("7.1.4 Surround") + 1))
      << "the stored choice stays for a device that can play it";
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

// A filter slot whose room correction scales both channels by gain.
zio::endpoint::FilterSlot gainSlot(float gain) {
  namespace ep = zio::endpoint;
  ep::FilterSlot slot;
  slot.mutable_info()->set_name("gain");
  ep::FilterSection& section = (*slot.mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(ep::FIIR_FILTER);
  ep::FilterMatrix& matrix = (*section.mutable_rates())[48000];
  for (int c = 0; c < 2; ++c) {
    ep::FilterCell* cell = matrix.add_cells();
    cell->set_input_idx(c);
    cell->set_output_idx(c);
    cell->mutable_fiir()->mutable_fir()->add_fir_taps(gain);
    cell->mutable_fiir()->mutable_iir()->add_biquads();
  }
  return slot;
}

// A plain processor on two outputs playing slot 1, the gain slot, with filtering on.
std::unique_ptr<PluginProcessor> makeFilteringProcessor(float gain, bool offline, bool bypassWhenRender) {
  clearSettings();
  writeSetting("filterType", "FIIR");
  writeSetting("teltra", "NONE");
  writeSetting("bypassWhenRender", bypassWhenRender);
  auto processor = makePlainProcessor();
  prepare(*processor, 2);
  auto& model = *processor->getModel();
  model.filterManager->setFilterForSlot(1, std::make_shared<zio::endpoint::FilterSlot>(gainSlot(gain)), {}, "");
  auto mode = model.operationMode.get();
  mode.set_filtering_enabled(true);
  model.operationMode.set(-1, mode);
  model.activeSlot.set(-1, ActiveSlot{1});
  pump(200);
  // Prepared again as a host that renders does it: the slot stays loaded.
  processor->setNonRealtime(offline);
  prepare(*processor, 2);
  pump(100);
  return processor;
}

TEST_F(ProcessorAudio, OfflineRenderingBypassesTheDspWhenTheSettingSaysSo) {
  // The same input rendered with a slot that halves it: in real time, and offline with
  // "bypassWhenRender" on and off.
  auto render = [this](bool offline, bool bypassWhenRender) {
    auto processor = makeFilteringProcessor(0.5f, offline, bypassWhenRender);
    const float out = settle(*processor, {0.25f, 0.25f}, 2, 200)[0];
    // The model keeps its switches: only the runtime's were turned off.
    EXPECT_TRUE(processor->getModel()->operationMode.get().filtering_enabled());
    return out;
  };
  const float realTime = render(false, true);
  const float bypassed = render(true, true);
  const float kept = render(true, false);
  ASSERT_GT(std::fabs(bypassed), 0.0f);
  EXPECT_NEAR(realTime / bypassed, 0.5f, 0.01f) << "real time: the slot's filter is heard";
  EXPECT_NEAR(kept / bypassed, 0.5f, 0.01f) << "offline with the setting off: the slot's filter is heard";
}

// A prepare in which the chosen slot cannot play (the audio backend's first, mono one while it opens
// its device; a rate the slot cannot play at) leaves none playing and the choice in "filterSlot";
// the next prepare that can play it selects it again, and it is heard.
// A stereo dual-rate slot without full-rate taps: it halves the signal; the rate converters above
// 48 kHz need full-rate channels, so it cannot play at 96 kHz.
std::shared_ptr<zio::endpoint::FilterSlot> halvingSlot() {
  namespace ep = zio::endpoint;
  auto lowRate = std::make_shared<ep::FilterSlot>();
  auto& section = (*lowRate->mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(ep::DUAL_RATE_FILTER);
  for (int ch = 0; ch < 2; ++ch) {
    auto* cell = (*section.mutable_rates())[48000].add_cells();
    cell->set_input_idx(ch);
    cell->set_output_idx(ch);
    cell->mutable_drfir()->mutable_fir_lo()->add_fir_taps(0.5f);
    for (int t = 1; t < 64; ++t) cell->mutable_drfir()->mutable_fir_lo()->add_fir_taps(0.0f);
    cell->mutable_drfir()->set_delay_hi(52);
  }
  return lowRate;
}

TEST_F(ProcessorAudio, TheChosenSlotPlaysAgainOnceAPrepareCanPlayIt) {
  const struct {
    const char* name;
    int outputs;
    double rate;
  } cases[] = {{"mono", 1, 48000.0}, {"96 kHz", 2, 96000.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto processor = makeFilteringProcessor(0.5f, false, true);
    auto& model = *processor->getModel();
    model.filterManager->setFilterForSlot(1, halvingSlot(), {}, "");
    model.activeSlot.set(-1, ActiveSlot{1});
    pump(300);
    const float played = settle(*processor, {0.25f, 0.25f}, 2, 200)[0];
    ASSERT_EQ(model.activeSlot.get().index, 1);

    prepare(*processor, c.outputs, c.rate);
    settle(*processor, {0.25f, 0.25f}, c.outputs, 1);
    pump(200);
    ASSERT_EQ(model.activeSlot.get().index, -1) << "the slot played where it cannot";
    EXPECT_FLOAT_EQ(hostValue(*processor, PluginProcessor::m_paramFilterSlot), 1.0f);

    prepare(*processor, 2);
    EXPECT_TRUE(pumpUntil([&] { return model.activeSlot.get().index == 1; }, 3000));
    EXPECT_EQ(model.endpointDevice->onGetActiveSlot(), 1);
    const float again = settle(*processor, {0.25f, 0.25f}, 2, 200)[0];
    ASSERT_GT(std::fabs(played), 1e-4f);
    EXPECT_NEAR(again / played, 1.0f, 0.01f) << "the slot's filter is heard again";
  }
}

// A device that opens with one output before its two (as JACK's may at a start) passes through a
// set-up that has no filter for the chosen slot. Until the prepare that can play the slot has
// loaded it, however late the model's thread comes to that, the output stays silent: nothing is
// heard unfiltered. Then the filter is heard, and the log says that the slot plays.
TEST_F(ProcessorAudio, AChosenSlotIsNeverHeardUnfilteredWhileItsFilterIsOnItsWay) {
  auto processor = makeFilteringProcessor(0.5f, false, true);
  auto& model = *processor->getModel();
  model.filterManager->setFilterForSlot(1, halvingSlot(), {}, "");
  model.activeSlot.set(-1, ActiveSlot{1});
  pump(300);
  const float played = settle(*processor, {0.25f, 0.25f}, 2, 200)[0];
  ASSERT_EQ(model.activeSlot.get().index, 1);

  prepare(*processor, 1);
  settle(*processor, {0.25f}, 1, 1);
  pump(200);
  ASSERT_EQ(model.activeSlot.get().index, -1) << "the passing set-up plays the slot";

  testsupport::LogCapture log{zolva::log::INFO};
  // The two outputs, prepared as the host does, without the message loop the slot loads on.
  juce::AudioProcessor::BusesLayout layout;
  layout.outputBuses.add(juce::AudioChannelSet::stereo());
  processor->checkBusesLayoutSupported(layout);
  processor->setPlayConfigDetails(0, 2, 48000.0, kBlock);
  processor->prepareToPlay(48000.0, kBlock);
  // Well past the silence after a prepare (0.3 s).
  float loudest = 0.0f;
  for (int b = 0; b < 60; ++b) {
    const auto out = settle(*processor, {0.25f, 0.25f}, 2, 1);
    loudest = std::max({loudest, std::fabs(out[0]), std::fabs(out[1])});
  }
  EXPECT_EQ(loudest, 0.0f) << "heard before the slot's filter came";
  const std::string plays = "Slot 2 plays on 2 loudspeaker(s)";  // index 1, as the window counts
  ASSERT_FALSE(log.has(zolva::log::INFO, plays)) << "the slot loaded without the message loop";

  // The log's last word on the slot is the state that plays.
  EXPECT_TRUE(pumpUntil([&] { return log.has(zolva::log::INFO, plays); }, 3000));
  const float again = settle(*processor, {0.25f, 0.25f}, 2, 200)[0];
  ASSERT_GT(std::fabs(played), 1e-4f);
  EXPECT_NEAR(again / played, 1.0f, 0.01f) << "the slot's filter is heard once loaded";
}

// Every filter type plays with the topology it runs with: FIIR has no full Teltra matrix, so the
// default one gives way to none (and a "teltra" setting that asks for it is an ERROR), never silence.
TEST_F(ProcessorAudio, EveryFilterTypePlays) {
  const struct {
    const char* type;
    const char* teltra;
    bool error;
  } cases[] = {{"DRFIR", nullptr, false},
               {"MRFIR", nullptr, false},
               {"FIIR", nullptr, false},
               {"FIIR_FILTER", nullptr, false},
               {"FIIR", "FULL", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + (c.teltra ? c.teltra : "(no teltra)"));
    clearSettings();
    writeSetting("filterType", c.type);
    if (c.teltra != nullptr) writeSetting("teltra", c.teltra);
    testsupport::LogCapture log;
    auto processor = makePlainProcessor();
    prepare(*processor, 2);
    const auto out = settle(*processor, {0.1f, 0.2f}, 2);
    EXPECT_GT(std::fabs(out[0]), 1e-3f);
    EXPECT_GT(std::fabs(out[1]), 1e-3f);
    EXPECT_EQ(log.has(zolva::log::ERROR,
                      "Topology setting 'teltra' 'FULL' does not run with filter type FIIR, "
                      "using 'NONE'"),
              c.error);
  }
}

TEST_F(ProcessorAudio, ReportedLatencyIsTheDelayTheCorrectedSignalHas) {
  // A slot that passes the signal as it is: an impulse comes out exactly the reported latency late.
  auto processor = makeFilteringProcessor(1.0f, false, true);
  // A signal first (the fade-in after the slot's load ends with it), then silence.
  settle(*processor, {0.25f, 0.25f}, 2, 100);
  settle(*processor, {0.0f, 0.0f}, 2, 100);
  juce::AudioBuffer<float> buffer(2, kBlock);
  juce::MidiBuffer midi;
  std::vector<float> out;
  for (int b = 0; b < 40; ++b) {
    buffer.clear();
    if (b == 0) buffer.setSample(0, 0, 1.0f);
    processor->processBlock(buffer, midi);
    out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
  }
  const auto peak =
      std::max_element(out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  ASSERT_GT(std::fabs(*peak), 0.1f) << "the impulse did not come out";
  EXPECT_EQ(int(peak - out.begin()), processor->getLatencySamples());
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

// A quit or a layout change fades the output out before the device stops. A loaded graph can leave
// the audio thread without a block for longer than a cycle: the fade waits it out, and returns only
// once the faded block has been played and the next one asked for (the graph has taken the fade).
TEST_F(ProcessorAudio, AFadeOutWaitsForALateGraphToTakeTheFadedBlock) {
  auto processor = makePlainProcessor();
  prepare(*processor, 2);
  settle(*processor, {0.5f, 0.5f}, 2);

  std::atomic<int> played{0};
  std::atomic<bool> stop{false};
  std::vector<std::pair<float, float>> ends;  // first and last sample of each block after the request
  std::thread audio([&] {
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the late cycle
    for (int b = 0; b < 200 && !stop.load(); ++b) {
      for (int c = 0; c < 2; ++c) juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.5f, kBlock);
      processor->processBlock(buffer, midi);
      ends.emplace_back(buffer.getSample(0, 0), buffer.getSample(0, kBlock - 1));
      played.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  processor->fadeOutAudio();
  const int atReturn = played.load();
  stop.store(true);
  audio.join();

  EXPECT_GE(atReturn, 2) << "the fade returned before the graph had taken the faded block";
  ASSERT_GE(ends.size(), 2u);
  EXPECT_GT(std::abs(ends[0].first), 0.1f);
  EXPECT_LT(std::abs(ends[0].second), std::abs(ends[0].first) * 0.01f);
  for (size_t i = 1; i < ends.size(); ++i) EXPECT_EQ(ends[i].first, 0.0f) << "block " << i;
}

// The audio thread cannot post messages: a host block longer than the processor prepared for still
// reaches the host as a restart request on the message thread, once per request, and nothing asks
// while the blocks fit. A request says whether only the output's new rate asks for it, and which rate
// (the host need not reopen a device that already plays at it): notices in a row end at the last.
TEST_F(ProcessorAudio, ABlockLongerThanPreparedAsksTheHostToRestartTheDevice) {
  struct Host : juce::MessageListener {
    void handleMessage(const juce::Message& message) override {
      const auto* restart = dynamic_cast<const PluginProcessor::DeviceRestart*>(&message);
      rates.push_back(restart != nullptr ? restart->rate : -1);
    }
    std::vector<int> rates;
  } host;
  auto processor = makeStandaloneProcessor();
  processor->setRestartListener(&host);
  prepare(*processor, 2, 48000.0, kBlock);
  juce::MidiBuffer midi;
  juce::AudioBuffer<float> fits(2, kBlock);
  for (int i = 0; i < 4; ++i) processor->processBlock(fits, midi);
  pump(300);
  EXPECT_TRUE(host.rates.empty()) << "blocks of the prepared size asked for a restart";

  juce::AudioBuffer<float> longer(2, 2 * kBlock);
  std::thread audio([&] { processor->processBlock(longer, midi); });
  audio.join();
  EXPECT_TRUE(pumpUntil([&] { return !host.rates.empty(); }, 5000)) << "no restart request reached the host";
  pump(300);
  EXPECT_EQ(host.rates, std::vector<int>{0}) << "a longer block asks for a reopening whatever the rate";

  auto* notices = dynamic_cast<vad::ICallback*>(processor.get());
  ASSERT_NE(notices, nullptr);
  host.rates.clear();
  notices->ICallback_sampleRateChanged(96000);
  notices->ICallback_sampleRateChanged(44100);
  EXPECT_TRUE(pumpUntil([&] { return !host.rates.empty(); }, 5000)) << "no restart request for a new rate";
  pump(300);
  EXPECT_EQ(host.rates, std::vector<int>{44100});
  processor->setRestartListener(nullptr);
}

// A layout change whose device must restart keeps the output silent until the restarted device is
// prepared. A sign-in that fades around its own work meanwhile must not end that silence when its
// work is done: the output comes back only when the last of the two holds ends.
TEST_F(ProcessorAudio, AFadedSignInDuringALayoutRestartKeepsTheOutputSilentUntilTheRestart) {
  // The virtual device carries one channel, so every named layout asks for a device restart.
  struct RestartingProcessor : PluginProcessor {
    int getCurrentVADInputCount() const override { return 1; }
  };
  juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
  auto processor = std::make_unique<RestartingProcessor>();
  juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
  prepare(*processor, 2);
  auto out = settle(*processor, {0.5f, 0.5f}, 2);
  ASSERT_GT(std::fabs(out[0]), 1e-3f) << "the output plays before the change";

  // The same layout again, forced: the virtual device's channel count still differs.
  processor->resetProcessorWithChannelSet(processor->getChannelSetList().indexOf("Stereo") + 1, true);
  out = settle(*processor, {0.5f, 0.5f}, 2);
  EXPECT_EQ(out[0], 0.0f) << "the layout change holds the output for the device's restart";

  bool worked = false;
  processor->runWithOutputFaded([&] { worked = true; });
  EXPECT_TRUE(worked);
  out = settle(*processor, {0.5f, 0.5f}, 2);
  EXPECT_EQ(out[0], 0.0f) << "the sign-in's fade ended the restart's hold";

  // The restarted device is prepared: the output comes back.
  prepare(*processor, 2);
  out = settle(*processor, {0.5f, 0.5f}, 2);
  EXPECT_GT(std::fabs(out[0]), 1e-3f) << "the output stays silent after the restart";

  // A fade on its own still ends with the sound back.
  processor->runWithOutputFaded([] {});
  out = settle(*processor, {0.5f, 0.5f}, 2);
  EXPECT_GT(std::fabs(out[0]), 1e-3f) << "a fade alone resumes when its work is done";
}
