#include "endpoint/device/EndpointDeviceImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "EndpointTestModel.h"
#include "TestDevice.h"
#include "TestKeys.h"
#include "support/AllocationCounter.h"
#include "support/AudioPathProbe.h"
#include "core/Properties.h"
#include "endpoint/store/FilterManager.h"
#include "endpoint/store/sigwrap.h"
#include "platform/SampleLimit.h"
#include "support/TestSupport.h"
#include "zrpc/ClientContext.h"
#include "zrpc/Server.h"
#include "endpoint/backend/backend_jobs.h"

namespace {

namespace ep = zio::endpoint;
using endpointtest::makeServerInfo;
using endpointtest::TestModel;
using zolva::log::ERROR;
using zolva::log::INFO;

// A host buffer of channels x frames.
struct HostBuffer {
  HostBuffer(int channels, int frames) : data(size_t(channels), std::vector<float>(size_t(frames))) {
    for (auto& c : data) ptrs.push_back(c.data());
    block.channels = ptrs.data();
    block.numChannels = channels;
    block.numSamples = frames;
  }
  void fill(float value) {
    for (auto& c : data) std::fill(c.begin(), c.end(), value);
    block.isClear = false;
  }
  std::vector<std::vector<float>> data;
  std::vector<float*> ptrs;
  audio::Block block;
};

struct DeviceFixture {
  explicit DeviceFixture(EndpointDeviceImpl::Config config = {},
                         const std::function<void(nlohmann::json&)>& change = {},
                         std::shared_ptr<filter::FilterManager> store = nullptr)
      : info(makeServerInfo(change)),
        store(std::move(store)),
        device(std::make_unique<EndpointDeviceImpl>(nullptr, info, this->store, &model, config)) {}
  TestModel model;
  std::shared_ptr<ServerInfo> info;
  std::shared_ptr<filter::FilterManager> store;
  std::unique_ptr<EndpointDeviceImpl> device;
};

std::vector<char> dataMessage(int channels, int frames, float value) {
  std::vector<char> bytes(sizeof(playback_data_msg) + size_t(channels) * size_t(frames) * sizeof(float));
  auto* msg = reinterpret_cast<playback_data_msg*>(bytes.data());
  msg->frames = frames;
  for (int i = 0; i < channels * frames; ++i) msg->samples[i] = value;
  return bytes;
}

void pushData(EndpointDeviceImpl& device, int channels, int frames, float value) {
  const auto bytes = dataMessage(channels, frames, value);
  device.onPlaybackData(*reinterpret_cast<const playback_data_msg*>(bytes.data()));
}

std::shared_ptr<properties::Props> settings(const std::string& json) { return properties::createFromString(json); }

// ---- Configuration and construction ----

TEST(EndpointDeviceConfig, ReadsSettingsWithDefaults) {
  const auto d = EndpointDeviceImpl::Config::fromSettings(*settings("{}"), false);
  EXPECT_FALSE(d.oneLaneMode);
  EXPECT_EQ(d.filterType, 1);
  EXPECT_EQ(d.teltraTopology, 2);
  EXPECT_EQ(d.dspGain, 0.0f);
  EXPECT_EQ(d.testToneFreq, -1.0f);
  EXPECT_EQ(d.maxNumCellsLowRate, -1);
  EXPECT_FALSE(d.enableStreaming || d.routeAllToStereo || d.lfeAdd10dbGain || d.plainTextExport || d.supportsInputEQ);

  const auto s = EndpointDeviceImpl::Config::fromSettings(
      *settings(R"({"oneLaneMode": true, "filterType": "FIIR_FILTER", "teltra": "IIR", "dspGain": -6,
                   "lfeAdd10dbGain": true, "enableStreaming": true, "maxNumCellsLowRate": 64,
                   "routeAllToStereo": true, "plainTextExport": true})"),
      true);
  EXPECT_TRUE(s.oneLaneMode && s.supportsInputEQ && s.lfeAdd10dbGain && s.enableStreaming && s.routeAllToStereo &&
              s.plainTextExport);
  EXPECT_EQ(s.filterType, 0);
  EXPECT_EQ(s.teltraTopology, 1);
  EXPECT_EQ(s.dspGain, -6.0f);
  EXPECT_EQ(s.maxNumCellsLowRate, 64);
}

// The runtime refuses to start on a gain outside -20 to 0 dB: such a setting gives 0 dB, said aloud.
TEST(EndpointDeviceConfig, RefusesADspGainTheRuntimeCannotTake) {
  const struct {
    const char* value;
    float expected;
    const char* warning;  // none when empty
  } cases[] = {{"-20", -20.0f, ""},
               {"0", 0.0f, ""},
               {"-6.5", -6.5f, ""},
               {"1e30", 0.0f, "DSP gain 1e+30 dB is outside -20 to 0 dB; using 0 dB"},
               {"-1e30", 0.0f, "DSP gain -1e+30 dB is outside -20 to 0 dB; using 0 dB"},
               {"0.5", 0.0f, "DSP gain 0.5 dB is outside -20 to 0 dB; using 0 dB"},
               {"-20.5", 0.0f, "DSP gain -20.5 dB is outside -20 to 0 dB; using 0 dB"}};
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    const auto config =
        EndpointDeviceImpl::Config::fromSettings(*settings(std::string(R"({"dspGain": )") + c.value + "}"), false);
    EXPECT_EQ(config.dspGain, c.expected) << c.value;
    int warnings = 0;
    for (const auto& e : log.events()) warnings += e.level == zolva::log::WARNING ? 1 : 0;
    EXPECT_EQ(warnings, *c.warning ? 1 : 0) << c.value;
    if (*c.warning) {
      EXPECT_TRUE(log.has(zolva::log::WARNING, c.warning)) << c.value;
    }
  }
}

TEST(EndpointDeviceConfig, MapsFilterTypeAndTeltraTexts) {
  const struct {
    const char* filterType;
    int expected;
    bool error;
  } types[] = {{"FIIR", 0, false}, {"FIIR_FILTER", 0, false}, {"DRFIR", 1, false}, {"MRFIR", 2, false},
               {"IIR", 1, true},   {"fiir", 1, true},         {"", 1, true}};
  for (const auto& t : types) {
    testsupport::LogCapture log;
    const auto c = EndpointDeviceImpl::Config::fromSettings(
        *settings(std::string(R"({"filterType": ")") + t.filterType + "\"}"), false);
    EXPECT_EQ(c.filterType, t.expected) << t.filterType;
    EXPECT_EQ(
        log.has(ERROR, std::string("Filter type setting ") + t.filterType + " not supported, using default 'DRFIR'"),
        t.error)
        << t.filterType;
  }

  const struct {
    const char* teltra;
    int expected;
    bool error;
  } topologies[] = {{"FULL", 2, false}, {"IIR", 1, false}, {"1", 1, false},  {"NONE", 0, false},
                    {"0", 0, false},    {"", 0, false},    {"BOTH", 0, true}};
  for (const auto& t : topologies) {
    testsupport::LogCapture log;
    const auto c =
        EndpointDeviceImpl::Config::fromSettings(*settings(std::string(R"({"teltra": ")") + t.teltra + "\"}"), false);
    EXPECT_EQ(c.teltraTopology, t.expected) << t.teltra;
    EXPECT_EQ(log.has(ERROR, std::string("Topology '") + t.teltra + "' not supported, using default 'NONE'"), t.error)
        << t.teltra;
  }
}

TEST(EndpointDevice, DefaultConstructionConfiguresTheRuntimeAndTrimsTheDescription) {
  DeviceFixture f;
  const zhdsp_config& c = f.device->dspConfig();
  EXPECT_EQ(c.num_lanes, 2);
  EXPECT_EQ(c.harth_topology, ZHDSP_HARTH_TOPOLOGY_DRFIR);
  EXPECT_EQ(c.teltra_topology, ZHDSP_TELTRA_TOPOLOGY_FULL);
  EXPECT_EQ(c.dsp_gain, 1.0f);
  EXPECT_EQ(c.input_eq_num_sos, 0);
  EXPECT_EQ(c.has_rc_bypass, 1);
  EXPECT_EQ(c.maximum_delay_ms, 100.0f);
  EXPECT_FALSE(f.device->hasRuntime());
  EXPECT_FALSE(f.device->hasPlaybackBackend());
  EXPECT_TRUE(f.info->getFiirInfos().empty());
  EXPECT_TRUE(f.info->getMrfirInfos().empty());
  EXPECT_FALSE(f.info->getDrfirInfos().empty());
  EXPECT_EQ(f.device->onGetHarthFilterType(), ep::DUAL_RATE_FILTER);
}

TEST(EndpointDevice, StreamingServesPlaybackNumberedByDeviceCount) {
  EndpointDeviceImpl::Config config;
  config.enableStreaming = true;
  config.oneLaneMode = true;
  config.dspGain = -20.0f;
  config.filterType = 2;
  DeviceFixture first(config);
  EXPECT_EQ(first.info->getPlaybackUrl(), "inproc://playback-1");
  EXPECT_TRUE(first.device->hasPlaybackBackend());
  EXPECT_EQ(first.device->dspConfig().num_lanes, 1);
  EXPECT_NEAR(first.device->dspConfig().dsp_gain, 0.1f, 1e-6);
  EXPECT_EQ(first.device->onGetHarthFilterType(), ep::MULTI_RATE_FILTER);
  EXPECT_TRUE(first.info->getDrfirInfos().empty());
  DeviceFixture second(config);
  EXPECT_EQ(second.info->getPlaybackUrl(), "inproc://playback-2");
}

TEST(EndpointDevice, GainAndModeHooks) {
  DeviceFixture f;
  const auto speaker = f.device->onGetSpeakerGainInfo();
  EXPECT_EQ(speaker.min_value(), -50.0);
  EXPECT_EQ(speaker.step_size(), 0.5);
  const auto stimuli = f.device->onGetStimuliGainInfo();
  EXPECT_EQ(stimuli.step_size(), double(0.1f));
  EXPECT_NE(stimuli.step_size(), 0.1);
  EXPECT_EQ(stimuli.min_value(), -12.0);
  EXPECT_THROW(f.device->onSetMicGain(0), std::logic_error);
  EXPECT_THROW(f.device->onGetMicGain(), std::logic_error);

  f.device->onSetSpeakerGain(-20.0f);
  EXPECT_EQ(f.device->onGetSpeakerGain(), -20.0f);
  ep::OperationMode mode;
  mode.set_filtering_enabled(true);
  mode.set_delay_enabled(true);
  f.device->onSetOperationMode(mode);
  EXPECT_TRUE(f.device->onGetOperationMode().filtering_enabled());

  f.device->setMasterGainToDSP(-6.0206f);
  EXPECT_NEAR(f.device->masterGainTarget(), 0.5f, 1e-6);
}

// The gain comes from any client on the network, and the output stage only attenuates, whatever
// it is asked.
TEST(EndpointDevice, SpeakerGainStaysInItsRangeAndTheMasterFactorAtMostOne) {
  DeviceFixture f;
  f.device->onSetSpeakerGain(-20.0f);
  for (const float dB :
       {1e30f, 40.0f, 0.5f, -50.5f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(dB);
    try {
      f.device->onSetSpeakerGain(dB);
      ADD_FAILURE() << "taken";
    } catch (const grpc::Status& status) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    }
    EXPECT_EQ(f.device->onGetSpeakerGain(), -20.0f);
  }
  f.device->onSetSpeakerGain(0.0f);
  EXPECT_EQ(f.device->onGetSpeakerGain(), 0.0f);

  struct Case {
    float dB;
    float factor;
  };
  const Case cases[] = {{40.0f, 1.0f},
                        {1e30f, 1.0f},
                        {std::numeric_limits<float>::infinity(), 1.0f},
                        {-std::numeric_limits<float>::infinity(), 0.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0f},  // ignored: the one before stays
                        {-6.0206f, 0.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dB);
    f.device->setMasterGainToDSP(c.dB);
    EXPECT_NEAR(f.device->masterGainTarget(), c.factor, 1e-6);
  }
}

// The device's own change reaches every listener but its own; re-selecting the active slot
// reaches all of them, so the model reloads it.
TEST(EndpointDevice, SetActiveSlotSkipsOwnListenerOnlyForANewSlot) {
  DeviceFixture f;
  std::atomic<int> heard{0};
  f.model.activeSlot.addListener([&](const ActiveSlot&) { ++heard; });
  f.device->onSetActiveSlot(2);
  f.model.manager.waitDispatcherDone();
  EXPECT_EQ(f.device->onGetActiveSlot(), 2);
  EXPECT_EQ(heard.load(), 1);
  f.device->onSetActiveSlot(2);
  f.model.manager.waitDispatcherDone();
  EXPECT_EQ(heard.load(), 2);
}

// ---- Runtime preparation ----

TEST(EndpointDevice, PreparesTheRuntimeForEachRateAndPublishesTheFormat) {
  DeviceFixture f;
  const struct {
    int rate;
    bool runtime;
  } cases[] = {{31999, false}, {44100, true}, {48000, true}, {96000, true}, {192000, true}};
  for (const auto& c : cases) {
    f.device->prepareInternal(c.rate, 512, -1);
    EXPECT_EQ(f.device->hasRuntime(), c.runtime) << c.rate;
    if (!c.runtime) continue;
    const auto streaming = f.info->getStreamingInfo();
    EXPECT_EQ(streaming.samplerate(), float(c.rate));
    EXPECT_EQ(streaming.buffer_size(), 512);
    EXPECT_FALSE(streaming.supports_playback());
    EXPECT_EQ(f.device->onGetStimuliSampleRate(), std::min(c.rate, 48000));
    zhdsp_runtime_params params{};
    ASSERT_EQ(zhdsp_runtime_parameters(f.device->runtime(), &params), 0);
    EXPECT_EQ(params.num_inputs, 2) << "filter inputs with a Teltra stage";
    EXPECT_EQ(params.num_outputs, 3);
    EXPECT_EQ(f.device->preparedSampleRate(), c.rate);
    EXPECT_EQ(f.device->preparedBlockSize(), 512);
    EXPECT_EQ(f.device->processingChannelCount(), 3);
    EXPECT_EQ(f.device->outputChannelCount(), 3);
  }
  f.device->release();
  EXPECT_FALSE(f.device->hasRuntime());
  EXPECT_EQ(f.device->outputChannelCount(), 0);
  f.device->setChannelGainOverrides({{0, -3.0}, {2, 1.5}});
  f.device->setChannelDelayOverrides({{1, 0.25}});
  EXPECT_EQ(f.device->channelGainMap(), (std::map<int, double>{{0, -3.0}, {2, 1.5}}));
  EXPECT_EQ(f.device->channelDelayMap(), (std::map<int, double>{{1, 0.25}}));
  EXPECT_EQ(f.info->getStreamingInfo().samplerate(), 44100.0f);
  EXPECT_EQ(f.device->getLatency(), 0);
}

TEST(EndpointDevice, RefusesAnAssociatedInputBeyondTheInputs) {
  testsupport::LogCapture log;  // before the device's threads
  EndpointDeviceImpl::Config config;
  config.teltraTopology = 0;
  DeviceFixture f(config, [](nlohmann::json& doc) { doc["speakerInfo"][1]["associated_input"]["i"] = 3; });
  f.device->prepareInternal(48000, 256, -1);
  EXPECT_FALSE(f.device->hasRuntime());
  EXPECT_TRUE(log.has(ERROR, "Speaker 1 is associated with input 3, but the runtime has 3 inputs"));
}

// ---- Audio blocks ----

TEST(EndpointDeviceAudio, WithoutRuntimeOutputsSilenceAndConsumesTheGainChange) {
  DeviceFixture f;
  f.device->setMasterGainToDSP(0.0f);
  HostBuffer b(3, 4);
  b.fill(1.0f);
  f.device->processBlock(b.block);
  EXPECT_TRUE(b.block.isClear);
  for (const auto& c : b.data)
    for (float v : c) EXPECT_EQ(v, 0.0f);
  // The change was consumed: with a runtime the next block is not ramped.
  f.device->prepareInternal(48000, 4, -1);
  ep::OperationMode mode;
  f.device->setStateToDSP(mode);
  b.fill(0.5f);
  f.device->processBlock(b.block);
  EXPECT_FALSE(b.block.isClear);
}

// Without a filter the runtime passes each speaker's input through; with the stereo fold every
// further speaker feed is added onto channel 0 (even) or 1 (odd) and keeps its own samples.
TEST(EndpointDeviceAudio, RuntimePassesInputsAndFoldsOntoStereo) {
  for (const bool fold : {false, true}) {
    EndpointDeviceImpl::Config config;
    config.teltraTopology = 0;
    config.routeAllToStereo = fold;
    DeviceFixture f(config);
    f.device->prepareInternal(48000, 64, -1);
    f.device->setStateToDSP(ep::OperationMode());
    f.device->setMasterGainToDSP(0.0f);
    HostBuffer b(3, 64);
    for (int i = 0; i < 40; ++i) {
      for (int c = 0; c < 3; ++c) std::fill(b.data[size_t(c)].begin(), b.data[size_t(c)].end(), float(1 << c) * 0.1f);
      b.block.isClear = false;
      f.device->processBlock(b.block);
    }
    EXPECT_NEAR(b.data[0][63], fold ? 0.5f : 0.1f, 1e-6) << fold;
    EXPECT_NEAR(b.data[1][63], 0.2f, 1e-6) << fold;
    EXPECT_NEAR(b.data[2][63], 0.4f, 1e-6) << fold;
  }
}

// Nothing after the filter may lift the output past the bound the input is held to where it
// enters (a shelf on a bounded input came out at twice it): the output stage bounds it too.
TEST(EndpointDeviceAudio, OutputStaysWithinTheSampleLimit) {
  EndpointDeviceImpl::Config config;
  config.teltraTopology = 0;
  DeviceFixture f(config);
  f.device->prepareInternal(48000, 64, -1);
  f.device->setStateToDSP(ep::OperationMode());
  f.device->setMasterGainToDSP(0.0f);
  HostBuffer b(3, 64);
  const float limit = platform::kSampleLimit;
  for (const float value : {1e30f, -40.0f, 20.0f}) {
    SCOPED_TRACE(value);
    for (int i = 0; i < 40; ++i) {
      b.fill(value);
      f.device->processBlock(b.block);
    }
    for (const auto& channel : b.data) {
      for (float sample : channel) {
        ASSERT_TRUE(std::isfinite(sample));
        ASSERT_LE(std::fabs(sample), limit);
      }
    }
    EXPECT_EQ(b.data[0][63], value > 0 ? limit : -limit);
  }
  // Within the bound the signal passes unchanged.
  for (int i = 0; i < 40; ++i) {
    b.fill(0.25f);
    f.device->processBlock(b.block);
  }
  EXPECT_NEAR(b.data[0][63], 0.25f, 1e-6);
}

// A device streaming ones: the output shows every gain the audio path applies.
struct StreamingFixture : DeviceFixture {
  static EndpointDeviceImpl::Config streaming() {
    EndpointDeviceImpl::Config config;
    config.enableStreaming = true;
    return config;
  }
  StreamingFixture() : DeviceFixture(streaming()), buffer(3, 4) {
    device->prepareInternal(48000, 4, -1);
    device->setMasterGainToDSP(0.0f);
    device->processBlock(buffer.block);  // ramps the master gain up from 0
    device->onPlaybackStart({3, 4, 48000});
  }
  std::vector<float> next(int blocks = 1) {
    for (int i = 0; i < blocks; ++i) pushData(*device, 3, 4, 1.0f);
    buffer.fill(7.0f);
    device->processBlock(buffer.block);
    return buffer.data[0];
  }
  HostBuffer buffer;
};

TEST(EndpointDeviceAudio, StreamReplacesTheSignalAndAnEmptyQueueIsSilence) {
  StreamingFixture f;
  EXPECT_EQ(f.next(), std::vector<float>(4, 1.0f));
  for (const auto& c : f.buffer.data) EXPECT_EQ(c, std::vector<float>(4, 1.0f));
  EXPECT_EQ(f.next(0), std::vector<float>(4, 0.0f));
  f.device->onPlaybackStop();
  // The runtime plays again: the input comes through once its latency has passed.
  std::vector<float> out;
  for (int i = 0; i < 100; ++i) out = f.next(0);
  EXPECT_NE(out, std::vector<float>(4, 0.0f));
}

TEST(EndpointDeviceAudio, MasterGainRampsOverOneBlockThenScales) {
  StreamingFixture f;
  f.device->setMasterGainToDSP(20.0f * std::log10(0.5f));
  const std::vector<float> ramp = f.next();
  const float expected[] = {1.0f, 0.875f, 0.75f, 0.625f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(ramp[size_t(i)], expected[i], 1e-6) << i;
  for (float v : f.next()) EXPECT_NEAR(v, 0.5f, 1e-6);
  f.device->setMasterGainToDSP(-1000.0f);  // a factor of 0: cleared
  f.next();
  for (float v : f.next()) EXPECT_EQ(v, 0.0f);
}

// A restart fades out, keeps silent until the new runtime exists, then fades in; the streamed
// playback path takes part so the old runtime's arrays are never written after they are freed.
TEST(EndpointDeviceAudio, RestartHandshakeFadesOutAndIn) {
  StreamingFixture f;
  std::thread restart([&] { f.device->prepareInternal(48000, 4, -1); });
  std::vector<float> faded;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto out = f.next(1);
    if (out[3] != 1.0f) {
      faded = out;
      break;
    }
  }
  restart.join();
  ASSERT_EQ(faded.size(), 4u);
  const float out[] = {1.0f, 0.75f, 0.5f, 0.25f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(faded[size_t(i)], out[i], 1e-6) << i;
  const auto in = f.next(1);
  const float expected[] = {0.0f, 0.25f, 0.5f, 0.75f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(in[size_t(i)], expected[i], 1e-6) << i;
  EXPECT_EQ(f.next(1), std::vector<float>(4, 1.0f));
  EXPECT_TRUE(f.device->hasRuntime());
}

// A caller's suspension and a rebuild share one fade: the output fades out once, stays silent
// through a rebuild under the suspension (no second fade from the rebuilt runtime), and comes back
// on resume with a ramp of kResumeFadeFrames that waits for the signal.
TEST(EndpointDeviceAudio, SuspensionFadesOnceThroughARebuildAndFadesInOnResume) {
  StreamingFixture f;
  EXPECT_EQ(f.next(), std::vector<float>(4, 1.0f));
  const auto now = [] { return std::chrono::steady_clock::now(); };

  EXPECT_TRUE(f.device->suspendProcessing(true));
  const std::vector<float> faded = f.next();
  const float down[] = {1.0f, 0.75f, 0.5f, 0.25f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(faded[size_t(i)], down[i], 1e-6) << i;
  EXPECT_FALSE(f.device->waitForFadeOut(now())) << "the faded block may still be with the caller";
  EXPECT_EQ(f.next(), std::vector<float>(4, 0.0f));
  EXPECT_FALSE(f.device->waitForFadeOut(now())) << "the block after the faded one may still be with the caller";
  EXPECT_EQ(f.next(), std::vector<float>(4, 0.0f));
  EXPECT_TRUE(f.device->waitForFadeOut(now()));
  EXPECT_FALSE(f.device->suspendProcessing(true)) << "a silent output has nothing to fade";

  f.device->prepareInternal(48000, 4, -1);
  ASSERT_TRUE(f.device->hasRuntime());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.next(), std::vector<float>(4, 0.0f)) << "block " << i << " after the rebuild";

  f.device->suspendProcessing(false);
  EXPECT_EQ(f.next(0), std::vector<float>(4, 0.0f));  // nothing queued: the ramp waits for the signal
  const std::vector<float> up = f.next();
  const float step = 1.0f / float(RuntimeHost::kResumeFadeFrames);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(up[size_t(i)], float(i) * step, 1e-6) << i;
  std::vector<float> out;
  for (int i = 0; i < RuntimeHost::kResumeFadeFrames / 4; ++i) out = f.next();
  EXPECT_EQ(out, std::vector<float>(4, 1.0f));
}

// A block the caller leaves silent without the device (its lock was taken) stands for the faded
// block: the output is off the loudspeakers without a ramp.
TEST(EndpointDeviceAudio, ASilentBlockPassedByTheCallerEndsTheFadeOut) {
  StreamingFixture f;
  EXPECT_EQ(f.next(), std::vector<float>(4, 1.0f));
  EXPECT_TRUE(f.device->suspendProcessing(true));
  f.device->passSilentBlock();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(f.next(), std::vector<float>(4, 0.0f)) << "block " << i;
  EXPECT_TRUE(f.device->waitForFadeOut(std::chrono::steady_clock::now()));
}

TEST(EndpointDeviceAudio, AudioPathDoesNotAllocate) {
  StreamingFixture f;
  for (int i = 0; i < 4; ++i) pushData(*f.device, 3, 4, 1.0f);
  HostBuffer& b = f.buffer;
  const size_t streamed = testsupport::countAllocations([&] {
    for (int i = 0; i < 6; ++i) f.device->processBlock(b.block);  // stream, then an empty queue
  });
  EXPECT_EQ(streamed, 0u);
  f.device->onPlaybackStop();
  f.device->setMasterGainToDSP(-6.0f);
  const size_t processed = testsupport::countAllocations([&] {
    for (int i = 0; i < 50; ++i) {
      for (auto& c : b.data) std::fill(c.begin(), c.end(), 0.25f);
      b.block.isClear = false;
      f.device->processBlock(b.block);
    }
  });
  EXPECT_EQ(processed, 0u);
  // Silence until the runtime rests, then the signal that wakes it.
  const size_t restedAndWoken = testsupport::countAllocations([&] {
    for (int i = 0; i < 40000 && f.device->restedBlocks() == 0; ++i) {
      b.fill(0.0f);
      f.device->processBlock(b.block);
    }
    for (int i = 0; i < 50; ++i) {
      b.fill(0.25f);
      f.device->processBlock(b.block);
    }
  });
  EXPECT_GT(f.device->restedBlocks(), 0u);
  EXPECT_EQ(restedAndWoken, 0u);
}

// ---- Playback server ----

TEST(EndpointDevicePlayback, QueueSizeFollowsTheStreamFormat) {
  StreamingFixture f;
  // 48000 Hz in blocks of 4: 1200 blocks, 2048 queued before a push fails.
  f.device->prepareInternal(44100, 512, -1);
  f.device->onPlaybackStart({2, 256, 44100});  // 17.2 -> 17 -> 32 elements
  int pushed = 0;
  while (pushed < 40) {
    try {
      pushData(*f.device, 2, 256, 0.5f);
      ++pushed;
    } catch (const zrpc::ServerException& e) {
      EXPECT_EQ(e.code, -99);
      EXPECT_EQ(e.text, "timeout waiting for fifo draining");
      break;
    }
  }
  EXPECT_EQ(pushed, 32);
}

TEST(EndpointDevicePlayback, FullQueueOfSubMillisecondBlocksWaitsBeforeGivingUp) {
  // 4 frames at 48 kHz last 83 us; the wait for a full queue is still ten whole milliseconds
  // (a lower bound only: a loaded machine makes it longer, never shorter).
  StreamingFixture f;  // 48000 * 0.1 / 4 = 1200 -> 2048 elements
  for (int i = 0; i < 2048; ++i) pushData(*f.device, 3, 4, 1.0f);
  const auto start = std::chrono::steady_clock::now();
  try {
    pushData(*f.device, 3, 4, 1.0f);
    FAIL() << "a full queue took another block";
  } catch (const zrpc::ServerException& e) {
    EXPECT_EQ(e.code, -99);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
  // One block played makes room again.
  f.buffer.fill(7.0f);
  f.device->processBlock(f.buffer.block);
  EXPECT_NO_THROW(pushData(*f.device, 3, 4, 1.0f));
}

TEST(EndpointDevicePlayback, RefusesStreamsTheAudioPathCannotPlay) {
  StreamingFixture f;  // 3 speakers, host block 4
  const playback_info_msg refused[] = {{4, 4, 48000}, {0, 4, 48000}, {3, 5, 48000},
                                       {3, 0, 48000}, {3, 4, 30},    {3, 4, -48000}};
  for (const auto& info : refused) {
    EXPECT_THROW(f.device->onPlaybackStart(info), zrpc::ServerException) << info.channels << " " << info.frames;
  }
  f.device->onPlaybackStop();
  EXPECT_THROW(pushData(*f.device, 3, 4, 1.0f), zrpc::ServerException);
  f.device->onPlaybackStop();  // a second stop changes nothing

  DeviceFixture unprepared(StreamingFixture::streaming());
  EXPECT_THROW(unprepared.device->onPlaybackStart({1, 1, 48000}), zrpc::ServerException);
}

// A stream that ends cleanly is drained: what is queued plays before the queue goes. An audio
// thread that plays nothing holds the drain no longer than the queue's own length and a few
// blocks; a stop drops the queue at once.
TEST(EndpointDevicePlayback, DrainPlaysWhatIsQueuedThenCloses) {
  StreamingFixture f;
  for (int i = 0; i < 5; ++i) pushData(*f.device, 3, 4, 1.0f);
  std::atomic<bool> drained{false};
  std::thread drain([&] {
    f.device->onPlaybackDrain();
    drained = true;
  });
  int heard = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!drained.load() && std::chrono::steady_clock::now() < deadline) {
    f.buffer.fill(7.0f);
    f.device->processBlock(f.buffer.block);
    if (f.buffer.data[0] == std::vector<float>(4, 1.0f)) ++heard;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  drain.join();
  EXPECT_EQ(heard, 5);
  EXPECT_THROW(pushData(*f.device, 3, 4, 1.0f), zrpc::ServerException);  // the stream is closed

  // Nothing plays: 16 elements of 10 ms blocks are waited for, plus ten blocks, then it closes.
  f.device->prepareInternal(48000, 512, -1);
  f.device->onPlaybackStart({3, 512, 48000});
  pushData(*f.device, 3, 512, 1.0f);
  const auto start = std::chrono::steady_clock::now();
  f.device->onPlaybackDrain();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_THROW(pushData(*f.device, 3, 512, 1.0f), zrpc::ServerException);
}

// The playback job of the endpoint service streams over the local RPC into the device while an
// audio thread plays; the speakers carry exactly the streamed blocks.
TEST(EndpointDevicePlayback, ServiceJobStreamsIntoTheSpeakers) {
  DeviceFixture f(StreamingFixture::streaming());
  f.device->prepareInternal(48000, 64, -1);
  f.device->setMasterGainToDSP(0.0f);
  std::atomic<bool> stop{false};
  std::atomic<int> streamedBlocks{0};
  std::thread audioThread([&] {
    HostBuffer b(3, 64);
    while (!stop.load()) {
      b.fill(0.0f);
      f.device->processBlock(b.block);
      if (b.data[1][10] == 0.25f && b.data[0][0] == 0.0f) ++streamedBlocks;
      std::this_thread::sleep_for(std::chrono::microseconds(1333));
    }
  });
  std::vector<float> silent(64, 0.0f), quarter(64, 0.25f);
  int sent = 0;
  endpoint::runPlaybackJob(f.info->getPlaybackUrl(), {2, 64, 48000},
                           [&](std::vector<endpoint::PlaybackChannel>& channels) {
                             if (sent++ == 200) return false;
                             channels = {{silent.data(), silent.size()}, {quarter.data(), quarter.size()}};
                             return true;
                           });
  // The job drains the queue at the end; the blocks played carried the stream exactly.
  stop = true;
  audioThread.join();
  EXPECT_GE(streamedBlocks.load(), 20);
  EXPECT_THROW(endpoint::runPlaybackJob(f.info->getPlaybackUrl(), {4, 64, 48000},
                                        [](std::vector<endpoint::PlaybackChannel>&) { return false; }),
               zrpc::ClientException);
}

// ---- Slot loading ----

template <typename F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const grpc::Status& s) {
    return s.error_message();
  }
  return "(no error)";
}

ep::FilterSlot gainSlot(float gain, ep::FilterType type = ep::FIIR_FILTER) {
  ep::FilterSlot slot;
  ep::FilterSection& section = (*slot.mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(type);
  ep::FilterMatrix& matrix = (*section.mutable_rates())[48000];
  for (int c = 0; c < 3; ++c) {
    ep::FilterCell* cell = matrix.add_cells();
    cell->set_input_idx(c);
    cell->set_output_idx(c);
    cell->mutable_fiir()->mutable_fir()->add_fir_taps(gain);
    cell->mutable_fiir()->mutable_iir()->add_biquads();  // a silent IIR branch beside the FIR
  }
  return slot;
}

// The audio thread never waits: while processBlock runs it makes no system call (a sleep, a futex
// wait, a write of a log line) and takes no lock that can block; it only tries the playback lock.
// Each run is a forked copy of the prepared device, so what it plays is set up beforehand.
TEST(EndpointDeviceAudio, ProcessingTakesNoBlockingLockAndMakesNoSystemCall) {
  EndpointDeviceImpl::Config config;
  config.teltraTopology = 0;
  config.enableStreaming = true;
  config.routeAllToStereo = true;
  DeviceFixture f(config);
  ep::OperationMode mode;
  mode.set_filtering_enabled(true);
  f.model.operationMode.set(-1, mode);
  f.device->prepareInternal(48000, 64, -1);
  f.device->setMasterGainToDSP(0.0f);
  f.device->loadFilterToDSP(3, gainSlot(0.5f), false);
  ASSERT_TRUE(f.device->hasRuntime());
  HostBuffer b(3, 64);

  const auto expectQuiet = [](const testsupport::AudioPathReport& report) {
    EXPECT_TRUE(report.finished);
    EXPECT_EQ(report.systemCalls, 0) << "system calls: " << report.callNumbers;
    ASSERT_GE(report.locks, report.tryLocks);
    EXPECT_EQ(report.locks - report.tryLocks, 0u) << "blocking lock calls";
  };

  // Corrected audio folded onto stereo, the slot's cross-fade and a master gain that keeps ramping.
  testsupport::AudioPathReport report = testsupport::traceAudioPath([&](testsupport::AudioPathProbe& probe) {
    int heard = 0;
    for (int i = 0; i < 300; ++i) {
      if (i % 25 == 10) f.device->setMasterGainToDSP(-float(i % 7) * 3.0f);
      for (int c = 0; c < 3; ++c) std::fill(b.data[size_t(c)].begin(), b.data[size_t(c)].end(), 0.1f * float(c + 1));
      b.block.isClear = false;
      probe.arm();
      f.device->processBlock(b.block);
      probe.disarm();
      heard += b.data[0][63] != 0.0f;
    }
    return heard;
  });
  if (!report.available) GTEST_SKIP() << report.reason;
  {
    SCOPED_TRACE("corrected audio");
    expectQuiet(report);
    EXPECT_GT(report.result, 250) << "blocks that were heard";
  }

  // Silence until the runtime rests, then the signal that wakes it.
  report = testsupport::traceAudioPath([&](testsupport::AudioPathProbe& probe) {
    for (int i = 0; i < 2000 && f.device->restedBlocks() < 10; ++i) {
      b.fill(0.0f);
      probe.arm();
      f.device->processBlock(b.block);
      probe.disarm();
    }
    int heard = 0;
    for (int i = 0; i < 20; ++i) {
      b.fill(0.1f);
      probe.arm();
      f.device->processBlock(b.block);
      probe.disarm();
      heard += b.data[0][63] != 0.0f;
    }
    return f.device->restedBlocks() >= 10 ? heard : -1;
  });
  ASSERT_TRUE(report.available) << report.reason;
  {
    SCOPED_TRACE("resting and waking");
    expectQuiet(report);
    EXPECT_GE(report.result, 10) << "blocks heard after waking (-1: it never rested)";
  }

  // A stream queued beforehand, played out, then the empty queue's silence.
  f.device->onPlaybackStart({3, 64, 48000});
  for (int i = 0; i < 20; ++i) pushData(*f.device, 3, 64, 1.0f);
  report = testsupport::traceAudioPath([&](testsupport::AudioPathProbe& probe) {
    int streamed = 0;
    for (int i = 0; i < 60; ++i) {
      if (i == 5) f.device->setMasterGainToDSP(-6.0f);
      b.fill(7.0f);
      probe.arm();
      f.device->processBlock(b.block);
      probe.disarm();
      streamed += b.data[0][63] != 0.0f && b.data[0][63] != 7.0f;
    }
    return streamed;
  });
  ASSERT_TRUE(report.available) << report.reason;
  SCOPED_TRACE("streamed playback");
  expectQuiet(report);
  EXPECT_EQ(report.result, 20) << "streamed blocks";
  if (testsupport::lockCountingAvailable()) {
    EXPECT_GE(report.tryLocks, 1u) << "the playback lock was not seen";
  }
}

// A slot's filter becomes audible once loaded at every device rate; a slot of another topology
// restarts the runtime for it first.
TEST(EndpointDeviceSlots, LoadedFilterIsHeardAtEveryRate) {
  for (const int rate : {44100, 48000, 96000, 192000}) {
    EndpointDeviceImpl::Config config;
    config.teltraTopology = 0;  // the configured DRFIR runtime gives way to the slot's FIIR one
    DeviceFixture f(config);
    ep::OperationMode mode;
    mode.set_filtering_enabled(true);
    f.model.operationMode.set(-1, mode);
    f.device->prepareInternal(rate, 256, -1);
    f.device->setMasterGainToDSP(0.0f);
    ep::FilterSlot slot = gainSlot(0.5f);
    if (rate == 44100) {
      auto& rates = *(*slot.mutable_sections())[0].mutable_rates();
      rates[44100] = rates[48000];
    }
    f.device->loadFilterToDSP(3, slot, false);
    EXPECT_EQ(f.device->dspConfig().harth_topology, ZHDSP_HARTH_TOPOLOGY_FIIR) << rate;
    EXPECT_EQ(f.device->onGetActiveSlot(), -1) << "the parameter is the model's";
    HostBuffer b(3, 256);
    for (int i = 0; i < rate / 256; ++i) {  // one second: latency and cross-fade are long over
      for (int c = 0; c < 3; ++c) std::fill(b.data[size_t(c)].begin(), b.data[size_t(c)].end(), 0.2f);
      b.block.isClear = false;
      f.device->processBlock(b.block);
    }
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(b.data[size_t(c)][255], 0.1f, 2e-3) << rate << " channel " << c;
  }
}

TEST(EndpointDeviceSlots, RefusesSlotsItCannotLoad) {
  DeviceFixture f;
  f.device->prepareInternal(48000, 256, -1);
  ep::FilterSlot noHarth;
  ep::FilterSlot iir = gainSlot(0.5f, ep::IIR_FILTER);
  ep::FilterSlot otherKind = gainSlot(0.5f, ep::DUAL_RATE_FILTER);  // FIIR cells, which it would play as silence
  ep::FilterSlot crossed = gainSlot(0.5f);  // a FIIR matrix with a crossed cell needs a FULL teltra
  (*crossed.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells(2)->set_input_idx(0);
  const struct {
    const ep::FilterSlot* slot;
    const char* text;
  } cases[] = {{&noHarth, "Harth section not found in filter"},
               {&iir, "type 1 not supported"},
               {&otherKind,
                "Filter holds a value that cannot play: section 0 at 48000 Hz, cell (input 0, output 0): fiir cell in "
                "a DUAL_RATE_FILTER section, which plays drfir cells only"},
               {&crossed, "The slot needs topology FIIR with teltra FULL, which the runtime cannot run"}};
  for (const auto& c : cases) {
    try {
      f.device->loadFilterToDSP(1, *c.slot, false);
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_TRUE(f.device->hasRuntime());
}

// At a rate no runtime runs at (a headset's call profile at 16 kHz, a rate between the sub-sampling
// steps or above the highest) the loudspeakers' channels play through uncorrected at the master
// gain, host channels beyond them are silent, and a slot is refused as at any rate it cannot play
// at; a rate the runtime runs at builds one again.
TEST(EndpointDeviceSlots, WhereNoRuntimeRunsTheSpeakersPlayUncorrectedAtTheVolumeAndSlotsAreRefused) {
  DeviceFixture f;
  f.device->setMasterGainToDSP(20.0f * std::log10(0.5f));
  // 64 and 128 kHz lie inside the runtime's bands, but this configuration's filters cannot be built
  // at the block they run there.
  for (const int rate : {16000, 8000, 31999, 50000, 200000, 64000, 128000}) {
    f.device->prepareInternal(rate, 64, -1);
    EXPECT_FALSE(f.device->hasRuntime()) << rate;
    EXPECT_TRUE(f.device->playsUncorrected()) << rate;
    EXPECT_EQ(f.device->preparedSampleRate(), rate);
    EXPECT_EQ(f.device->processingChannelCount(), 3) << "two filter inputs, three loudspeakers";
    HostBuffer b(4, 64);
    for (int i = 0; i < 4; ++i) {
      for (int c = 0; c < 4; ++c) std::fill(b.data[size_t(c)].begin(), b.data[size_t(c)].end(), 0.1f * float(c + 1));
      b.block.isClear = false;
      f.device->processBlock(b.block);
    }
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(b.data[size_t(c)][63], 0.05f * float(c + 1), 1e-6) << rate << " " << c;
    EXPECT_EQ(b.data[3][63], 0.0f) << "a host channel beyond the loudspeakers at " << rate;
    try {
      f.device->loadFilterToDSP(1, gainSlot(0.5f), false);
      ADD_FAILURE() << "a slot loaded at " << rate;
    } catch (const SlotRefused& e) {
      // Inside the bands the slot's own plan says which of its rates is missing.
      EXPECT_NE(std::string(e.what()).find(" cannot play at " + std::to_string(rate) + " Hz"), std::string::npos)
          << e.what();
    }
  }
  f.device->prepareInternal(48000, 64, -1);
  EXPECT_TRUE(f.device->hasRuntime());
  EXPECT_FALSE(f.device->playsUncorrected());
  f.device->prepareInternal(16000, 64, -1);
  f.device->release();
  EXPECT_FALSE(f.device->playsUncorrected());
  HostBuffer b(3, 64);
  b.fill(0.5f);
  f.device->processBlock(b.block);
  EXPECT_TRUE(b.block.isClear) << "released: silence";
}

// The rates the device names as those its room correction runs at are rates a runtime is built at,
// at both ends of each range, and the rate just below a range (or one the configuration's filters
// cannot be built at) plays uncorrected. (The tops are the bands' own: the runtime's integer
// division takes a few rates past 96 and 192 kHz too.)
TEST(EndpointDeviceSlots, TheRatesNamedForTheCorrectionAreThoseItRunsAt) {
  DeviceFixture f;
  const auto rates = f.device->correctedRates();
  ASSERT_FALSE(rates.empty());
  std::string named;
  for (const auto& [low, high] : rates) named += " " + std::to_string(low) + "-" + std::to_string(high);
  const auto runs = [&](int rate) {
    f.device->prepareInternal(rate, 64, -1);
    return f.device->hasRuntime() && !f.device->playsUncorrected();
  };
  const auto inNamed = [&](int rate) {
    for (const auto& [low, high] : rates)
      if (rate >= low && rate <= high) return true;
    return false;
  };
  for (const auto& [low, high] : rates) {
    EXPECT_TRUE(runs(low)) << low << " of" << named;
    EXPECT_TRUE(runs(high)) << high << " of" << named;
    EXPECT_FALSE(runs(low - 1)) << low - 1 << " below" << named;
  }
  // The usual rates, and those inside the bands this configuration's filters cannot be built at.
  for (const int rate : {16000, 32000, 44100, 48000, 48001, 50000, 64000, 88200, 96000, 128000, 176400, 192000})
    EXPECT_EQ(inNamed(rate), runs(rate)) << rate << " against" << named;
}

// At a rate where no runtime runs (or none can be built) the chosen slot cannot play: the user has
// been told that the sound plays uncorrected, so its refusal is said at INFO in terms of the rate,
// with no error and none of the runtime's own words; at a rate that runs, it plays again.
ep::FilterSlot drfirSlot(float gain);

TEST(EndpointDeviceSlots, AChosenSlotWhereNoRuntimeRunsWaitsForARateWithoutAnError) {
  testsupport::TempDir dir;
  auto store = std::make_shared<filter::FilterManager>(4, dir.path().string() + "/", true);
  DeviceFixture f({}, {}, store);
  store->setFilterForSlot(1, std::make_shared<ep::FilterSlot>(drfirSlot(0.5f)), {}, "");
  f.device->prepareInternal(48000, 256, -1);
  f.device->activeSlotChanged(1);
  ASSERT_TRUE(f.device->hasRuntime());
  for (const int rate : {64000, 16000}) {
    SCOPED_TRACE(rate);
    testsupport::LogCapture log{INFO};
    f.device->prepareInternal(rate, 256, -1);
    ASSERT_TRUE(f.device->playsUncorrected());
    f.device->activeSlotChanged(1);
    for (const auto& e : log.events()) {
      EXPECT_TRUE(e.level != ERROR && e.level != zolva::log::WARNING) << e.message;
      EXPECT_EQ(e.message.find("zhdsp"), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find("not found"), std::string::npos) << e.message;
    }
    // Said once a minute, as each refusal of a slot is.
    if (rate == 64000)
      EXPECT_TRUE(log.has(INFO,
                          "Slot 2 plays once the audio device runs at a rate the room correction runs at (it runs at "
                          "64000 Hz)"));
  }
  f.device->prepareInternal(48000, 256, -1);
  f.device->activeSlotChanged(1);
  EXPECT_TRUE(f.device->hasRuntime());
  EXPECT_FALSE(f.device->playsUncorrected());
}

// Every output channel plays the input gain and delay of the slot that plays: a channel the slot
// does not name plays at 0 dB and 0 ms, whatever an earlier slot gave it, and a slot with a value
// the output stage refuses is refused before it takes the place of the one that plays.
TEST(EndpointDeviceSlots, EachSlotPlaysItsOwnInputGains) {
  EndpointDeviceImpl::Config config;
  config.teltraTopology = 0;
  DeviceFixture f(config);
  ep::OperationMode mode;
  mode.set_filtering_enabled(true);
  mode.set_gain_enabled(true);
  mode.set_delay_enabled(true);
  f.model.operationMode.set(-1, mode);
  f.device->prepareInternal(48000, 256, -1);
  f.device->setMasterGainToDSP(0.0f);
  const auto heard = [&] {
    HostBuffer b(3, 256);
    for (int i = 0; i < 48000 / 256; ++i) {  // one second: the ramps are long over
      b.fill(0.2f);
      f.device->processBlock(b.block);
    }
    return std::vector<float>{b.data[0][255], b.data[1][255], b.data[2][255]};
  };
  const auto withGains = [](std::vector<std::pair<int, float>> gains) {
    ep::FilterSlot slot = gainSlot(0.5f);
    for (const auto& [input, db] : gains) {
      ep::GainDelay* entry = slot.add_gain_delay();
      entry->set_input_idx(input);
      entry->set_gain_db(db);
      entry->set_delay_ms(1.0f);
    }
    return slot;
  };
  std::vector<std::pair<int, float>> many;
  for (int i = 0; i < 1000; ++i) many.emplace_back(i, -6.0f);
  const struct {
    const char* name;
    ep::FilterSlot slot;
    std::vector<float> levels;
  } cases[] = {
      {"-20 dB on input 0", withGains({{0, -20.0f}}), {0.01f, 0.1f, 0.1f}},
      {"no entries after one", gainSlot(0.5f), {0.1f, 0.1f, 0.1f}},
      {"+6 dB on input 2 of three", withGains({{0, 0.0f}, {1, 0.0f}, {2, 6.0f}}), {0.1f, 0.1f, 0.1995f}},
      {"only input 0 after input 2", withGains({{0, -6.0f}}), {0.0501f, 0.1f, 0.1f}},
      {"a thousand entries at -6 dB", withGains(many), {0.0501f, 0.0501f, 0.0501f}},
      {"no entries after a thousand", gainSlot(0.5f), {0.1f, 0.1f, 0.1f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.device->loadFilterToDSP(1, c.slot, false);
    const auto levels = heard();
    for (size_t ch = 0; ch < 3; ++ch) EXPECT_NEAR(levels[ch], c.levels[ch], 1e-3f) << "channel " << ch;
  }

  // Values the output stage refuses; the slot that plays plays on, with its own gains.
  f.device->loadFilterToDSP(1, withGains({{0, 0.0f}, {1, -20.0f}}), false);
  const struct {
    float gain, delay;
    const char* text;
  } refused[] = {{200.0f, 0.0f, "gain_db is 200, beyond 20"},
                 {1e30f, 0.0f, "gain_db is 1e+30, beyond 20"},
                 {0.0f, 1e30f, "delay_ms is 1e+30, outside 0 to 100"},
                 {0.0f, -5.0f, "delay_ms is -5, outside 0 to 100"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    ep::FilterSlot slot = gainSlot(0.25f);
    ep::GainDelay* entry = slot.add_gain_delay();
    entry->set_gain_db(r.gain);
    entry->set_delay_ms(r.delay);
    EXPECT_EQ(errorOf([&] { f.device->loadFilterToDSP(2, slot, false); }),
              std::string("Filter holds a value that cannot play: gain and delay of input 0: ") + r.text);
    const auto levels = heard();
    EXPECT_NEAR(levels[0], 0.1f, 1e-3f);
    EXPECT_NEAR(levels[1], 0.01f, 1e-3f);
  }
  // The settings' own gains and delays per loudspeaker, bounded alike: the load of a slot that
  // plays fails whole, and the slot that played plays on.
  const struct {
    std::map<int, double> gains, delays;
    const char* text;
  } overrides[] = {
      {{{0, 30.0}}, {}, "Gain and delay of output 0 (from the settings) cannot play: gain_db is 30, beyond 20"},
      {{},
       {{1, 150.0}},
       "Gain and delay of output 1 (from the settings) cannot play: delay_ms is 150, outside 0 to 100"},
      {{},
       {{2, -1.0}},
       "Gain and delay of output 2 (from the settings) cannot play: delay_ms is -1, outside 0 to 100"}};
  for (const auto& o : overrides) {
    SCOPED_TRACE(o.text);
    f.device->setChannelGainOverrides(o.gains);
    f.device->setChannelDelayOverrides(o.delays);
    EXPECT_EQ(errorOf([&] { f.device->loadFilterToDSP(2, gainSlot(0.25f), false); }), o.text);
    const auto levels = heard();
    EXPECT_NEAR(levels[0], 0.1f, 1e-3f);
    EXPECT_NEAR(levels[1], 0.01f, 1e-3f);
    EXPECT_NEAR(levels[2], 0.1f, 1e-3f);
  }
  // Within the bounds they replace the slot's own.
  f.device->setChannelGainOverrides({{2, -20.0}});
  f.device->setChannelDelayOverrides({});
  f.device->loadFilterToDSP(2, gainSlot(0.25f), false);
  const auto levels = heard();
  EXPECT_NEAR(levels[0], 0.05f, 1e-3f);
  EXPECT_NEAR(levels[2], 0.005f, 1e-3f);
}

// A slot with bass management on a Teltra device: inputs Left and Right (one group), speakers
// Left, Right and Subwoofer. Its sections pass the two inputs through and send their mean to the
// subwoofer (2 -> 3 -> 3 -> 5 -> 5 -> 3 channels), then the room correction halves every speaker.
ep::FilterSlot teltraSlot() {
  ep::FilterSlot slot = gainSlot(0.5f);
  // The stage's sections take keys 0..4; the room correction follows them.
  (*slot.mutable_sections())[5] = slot.sections().at(0);
  slot.mutable_sections()->erase(0);
  auto cells = [&](int key, ep::FilterType type, std::vector<std::tuple<int, int, float>> routes) {
    ep::FilterSection& section = (*slot.mutable_sections())[key];
    section.set_disposition(ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
    section.set_filter_type(type);
    ep::FilterMatrix& matrix = (*section.mutable_rates())[48000];
    for (const auto& [in, out, gain] : routes) {
      ep::FilterCell* cell = matrix.add_cells();
      cell->set_input_idx(in);
      cell->set_output_idx(out);
      if (type == ep::IIR_FILTER) {
        cell->mutable_iir()->add_biquads()->set_b0(gain);
      } else {
        cell->mutable_delay_gain()->set_gain(gain);
      }
    }
  };
  cells(0, ep::IIR_FILTER, {{0, 0, 1.0f}, {1, 1, 1.0f}, {0, 2, 0.5f}, {1, 2, 0.5f}});
  cells(1, ep::IIR_FILTER, {{0, 0, 1.0f}, {1, 1, 1.0f}, {2, 2, 1.0f}});
  cells(2, ep::DELAYGAIN_FILTER, {{0, 0, 1.0f}, {1, 1, 1.0f}, {2, 4, 1.0f}});
  cells(3, ep::IIR_FILTER, {{0, 0, 1.0f}, {1, 1, 1.0f}, {4, 4, 1.0f}});
  cells(4, ep::DELAYGAIN_FILTER, {{0, 0, 1.0f}, {1, 1, 1.0f}, {4, 2, 1.0f}});
  return slot;
}

TEST(EndpointDeviceSlots, TeltraSlotIsHeardThroughItsBassManagement) {
  for (const int rate : {48000, 192000}) {  // above 48 kHz the stage runs between the rate converters
    EndpointDeviceImpl::Config config;
    config.teltraTopology = 1;
    DeviceFixture f(config);
    ep::OperationMode mode;
    mode.set_filtering_enabled(true);
    f.model.operationMode.set(-1, mode);
    f.device->prepareInternal(rate, 256, -1);
    f.device->setMasterGainToDSP(0.0f);
    f.device->loadFilterToDSP(2, teltraSlot(), false);
    EXPECT_EQ(f.device->dspConfig().harth_topology, ZHDSP_HARTH_TOPOLOGY_FIIR);
    EXPECT_EQ(f.device->dspConfig().teltra_topology, ZHDSP_TELTRA_TOPOLOGY_IIR);
    uint8_t enabled = 0;
    ASSERT_EQ(zhdsp_tq_is_enabled(f.device->runtime(), &enabled), 0);
    EXPECT_EQ(enabled, 1);
    auto play = [&] {
      HostBuffer b(3, 256);
      for (int i = 0; i < rate / 256; ++i) {  // one second: latency and cross-fade are long over
        b.fill(0.0f);
        std::fill(b.data[0].begin(), b.data[0].end(), 0.2f);
        std::fill(b.data[1].begin(), b.data[1].end(), 0.4f);
        f.device->processBlock(b.block);
      }
      return std::vector<float>{b.data[0][255], b.data[1][255], b.data[2][255]};
    };
    const std::vector<float> heard = play();
    // Left, right, and the subwoofer with the mean of the inputs; the rate converters above
    // 48 kHz ripple by about a percent at DC.
    const float wanted[3] = {0.1f, 0.2f, 0.15f};
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(heard[size_t(c)], wanted[c], 0.02f * wanted[c]) << rate << " speaker " << c;
    // The subwoofer's signal is the slot's: bass management switched off leaves it another one.
    ASSERT_EQ(zhdsp_tq_enable(f.device->runtime(), 0), 0);
    EXPECT_GT(std::fabs(play()[2] - heard[2]), 0.01f) << rate;
  }
}

// Selecting a stored slot loads it from the store; a later preparation keeps the slot's topology.
TEST(EndpointDeviceSlots, SelectingAStoredSlotLoadsItFromTheStore) {
  testsupport::TempDir dir;
  auto store = std::make_shared<filter::FilterManager>(4, dir.path().string() + "/", true);
  EndpointDeviceImpl::Config config;
  config.teltraTopology = 0;
  DeviceFixture f(config, {}, store);  // the device populates the store from its (empty) folder
  store->setFilterForSlot(1, std::make_shared<ep::FilterSlot>(gainSlot(0.5f)), {}, "");
  f.device->prepareInternal(48000, 256, -1);
  EXPECT_EQ(f.device->dspConfig().harth_topology, ZHDSP_HARTH_TOPOLOGY_DRFIR);
  f.device->setActiveSlotToDSP(1, false);
  EXPECT_EQ(f.device->dspConfig().harth_topology, ZHDSP_HARTH_TOPOLOGY_FIIR);
  f.device->prepareInternal(48000, 256, -1);
  EXPECT_EQ(f.device->dspConfig().harth_topology, ZHDSP_HARTH_TOPOLOGY_FIIR);
  EXPECT_TRUE(f.device->hasRuntime());
  f.device->setActiveSlotToDSP(1, false);  // the model reloads the active slot into the new runtime
  ep::OperationMode mode;
  mode.set_filtering_enabled(true);
  f.model.operationMode.set(-1, mode);
  f.device->setStateToDSP(mode);
  uint8_t enabled = 0;
  ASSERT_EQ(zhdsp_drc_is_enabled(f.device->runtime(), &enabled), 0);
  EXPECT_EQ(enabled, 1);
  // Deleting the active slot bypasses room correction.
  f.model.activeSlot.set(-1, ActiveSlot{1});
  f.model.slotsDeleted.set(-1, 1);
  f.model.manager.waitDispatcherDone();
  ASSERT_EQ(zhdsp_drc_is_enabled(f.device->runtime(), &enabled), 0);
  EXPECT_EQ(enabled, 0);
  try {
    f.device->setActiveSlotToDSP(3, false);
    ADD_FAILURE() << "loaded a slot the store does not hold";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Slot index 3 not populated");
  }
}

// A change of the graph's rate prepares the runtime on the thread that prepares audio, while a slot
// switch (the model's listener) loads the slot on its own, rebuilding the runtime for the slot's
// topology when it differs or when the release left none: the two never interleave, and what plays
// at the end is the last preparation's runtime with the slot in it.
TEST(EndpointDeviceSlots, ASlotSwitchDuringRateChangesLeavesTheLastRuntimeWithTheSlot) {
  testsupport::TempDir dir;
  auto store = std::make_shared<filter::FilterManager>(4, dir.path().string() + "/", true);
  EndpointDeviceImpl::Config config;
  config.teltraTopology = 0;
  DeviceFixture f(config, {}, store);
  store->setFilterForSlot(1, std::make_shared<ep::FilterSlot>(gainSlot(0.5f)), {}, "");
  store->setFilterForSlot(2, std::make_shared<ep::FilterSlot>(gainSlot(0.25f, ep::DUAL_RATE_FILTER)), {}, "");
  f.device->setMasterGainToDSP(0.0f);
  f.device->prepareInternal(48000, 256, -1);

  // The device's audio thread, stopped around a release as the host stops the device.
  std::atomic<bool> done{false};
  std::atomic<bool> audioOn{false};
  std::thread audio;
  const auto startAudio = [&] {
    audioOn.store(true);
    audio = std::thread([&] {
      HostBuffer b(3, 256);
      while (audioOn.load()) {
        b.fill(0.2f);
        f.device->processBlock(b.block);
      }
    });
  };
  const auto stopAudio = [&] {
    audioOn.store(false);
    audio.join();
  };
  std::thread slots([&] {
    for (int i = 0; !done.load(); ++i) {
      try {
        f.device->setActiveSlotToDSP(1 + i % 2, false);
      } catch (const std::exception&) {
        // A slot the runtime of this moment cannot load: the next switch tries again.
      }
    }
  });
  startAudio();
  for (int i = 0; i < 60; ++i) {
    if (i % 3 == 2) {
      stopAudio();
      f.device->release();
    }
    f.device->prepareInternal(i % 2 ? 96000 : 48000, 256, -1);
    if (!audioOn.load()) startAudio();
  }
  done.store(true);
  slots.join();
  stopAudio();

  f.device->prepareInternal(48000, 256, -1);
  ASSERT_TRUE(f.device->hasRuntime());
  EXPECT_EQ(f.info->state()->streamingInfo.samplerate(), 48000.0f);
  f.device->setActiveSlotToDSP(1, false);
  ep::OperationMode mode;
  mode.set_filtering_enabled(true);
  f.device->setStateToDSP(mode);
  HostBuffer b(3, 256);
  for (int i = 0; i < 48000 / 256; ++i) {
    b.fill(0.2f);
    f.device->processBlock(b.block);
  }
  EXPECT_NEAR(b.data[0][255], 0.1f, 2e-3) << "the slot plays after the changes";
}

// ---- Slot hooks ----

// Records the values a parameter's listeners hear.
template <typename T>
struct Heard {
  explicit Heard(parameter::Parameter<T>& p)
      : view(&p, [this](const T& v) {
          std::lock_guard<std::mutex> guard(mutex);
          values.push_back(v);
        }) {}
  std::vector<T> get() {
    std::lock_guard<std::mutex> guard(mutex);
    return values;
  }
  std::mutex mutex;
  std::vector<T> values;
  typename parameter::Parameter<T>::View view;
};

// A runtime that takes FIIR slots without a restart.
EndpointDeviceImpl::Config fiirConfig() {
  EndpointDeviceImpl::Config config;
  config.teltraTopology = 0;
  return config;
}

// A transfer lands in the application's slot file and is announced on slotsUpdated; an update
// renames it; a failing store announces nothing.
TEST(EndpointDeviceSlotHooks, TransferAndUpdateAreStoredAndAnnounced) {
  testsupport::TempDir dir;
  auto store = std::make_shared<filter::FilterManager>(4, dir.path().string(), false);
  DeviceFixture f({}, {}, store);
  Heard<int> updated(f.model.slotsUpdated);
  auto filter = std::make_shared<ep::FilterSlot>(gainSlot(0.5f));
  filter->mutable_info()->set_name("Living room");
  f.device->onSetFilterSlot(2, filter, {});
  f.model.manager.waitDispatcherDone();
  EXPECT_EQ(updated.get(), std::vector<int>{2});
  EXPECT_EQ(testsupport::readText(dir.file("2/filter.bin")).substr(0, 12), std::string("AVLZTEVK\x01\0\0\0", 12));
  EXPECT_EQ(f.device->onGetSlotInfo(2).name(), "Living room");

  ep::SlotInfoUpdate update;
  update.set_slot_index(2);
  update.set_name("Kitchen");
  f.device->onFilterUpdated(2, update);
  f.model.manager.waitDispatcherDone();
  EXPECT_EQ(updated.get(), (std::vector<int>{2, 2}));
  EXPECT_EQ(f.device->onGetSlotInfo(2).name(), "Kitchen");

  const struct {
    std::function<void()> call;
    const char* error;
  } failures[] = {
      {[&] { f.device->onSetFilterSlot(4, filter, {}); }, "slot index out of range"},
      {[&] { f.device->onSetFilterSlotSigned(1, "not an envelope"); }, "filter verification error"},
      {[&] { f.device->onFilterUpdated(3, update); }, "Slot index 3 does not exist"},
      {[&] { f.device->onGetSlotInfo(3); }, "slot index 3 does not exist"},
  };
  for (const auto& c : failures) EXPECT_EQ(errorOf(c.call), c.error);
  f.model.manager.waitDispatcherDone();
  EXPECT_EQ(updated.get().size(), 2u);
  EXPECT_FALSE(store->slotExists(1));

  // The slot file is read back in the application's format by the next device on the store.
  f.device.reset();
  auto reread = std::make_shared<filter::FilterManager>(4, dir.path().string(), false);
  DeviceFixture g({}, {}, reread);
  EXPECT_EQ(g.device->onGetSlotInfo(2).name(), "Kitchen");
  EXPECT_EQ(reread->getFilterInSlot(2)->sections().at(0).rates().at(48000).cells_size(), 3);

  DeviceFixture bare;
  EXPECT_EQ(errorOf([&] { bare.device->onGetSlotInfo(0); }), "Slot store not available on this device");
}

// The device is the store's file hook only while it exists.
TEST(EndpointDeviceSlotHooks, InstallsItsFileHookForItsLifetime) {
  testsupport::TempDir dir;
  auto store = std::make_shared<filter::FilterManager>(4, dir.path().string(), false);
  auto* const initial = store->getCurrentSaveLoadHook();
  {
    DeviceFixture f({}, {}, store);
    EXPECT_NE(store->getCurrentSaveLoadHook(), initial);
  }
  EXPECT_EQ(store->getCurrentSaveLoadHook(), initial);
}

// A section on its own goes to the active slot under its own index, whatever slot was named.
TEST(EndpointDeviceSlotHooks, SectionTransferLandsInTheActiveSlot) {
  testsupport::TempDir dir;
  auto store = std::make_shared<filter::FilterManager>(4, dir.path().string(), false);
  DeviceFixture f({}, {}, store);
  Heard<int> updated(f.model.slotsUpdated);
  f.model.activeSlot.set(-1, ActiveSlot{2});
  auto section = std::make_shared<ep::FilterSection>(gainSlot(0.25f).sections().at(0));
  f.device->onSetFilterSection(0, 5, section, {});
  EXPECT_EQ(store->getFilterSection(2, 5), section);
  EXPECT_FALSE(store->slotExists(0));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "2" / "section_5.bin"));
  f.model.manager.waitDispatcherDone();
  EXPECT_TRUE(updated.get().empty());
}

// Deleting the active slot through the service bypasses room correction; the model's listener
// then finds the slot gone, logs it and keeps the bypass, and nothing leaves either listener.
// A filter may hold values that play, and still overflow: two parallel branches that grow without
// bound, one positive and one negative, sum to NaN within a block. What reaches the speakers is
// finite and bounded all the same (NaN is silence), block after block.
TEST(EndpointDeviceAudio, OutputStaysFiniteWhenTheFilterOverflows) {
  DeviceFixture f(fiirConfig());
  ep::OperationMode mode;
  mode.set_filtering_enabled(true);
  f.model.operationMode.set(-1, mode);
  f.device->prepareInternal(48000, 256, -1);
  f.device->setMasterGainToDSP(0.0f);
  ep::FilterSlot diverging = gainSlot(0.5f);
  for (ep::FilterCell& cell : *(*diverging.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells()) {
    auto* iir = cell.mutable_fiir()->mutable_iir();
    iir->clear_biquads();
    for (const float sign : {1.0f, -1.0f}) {
      ep::Biquad* b = iir->add_biquads();
      b->set_b0(sign);
      b->set_a1(-2.5f);  // a pole at 2.5 (or -2.5): unstable either way
    }
  }
  f.device->loadFilterToDSP(1, diverging, false);
  HostBuffer b(3, 256);
  int nonFinite = 0;
  int blocks = 0;
  for (; blocks < 48000 / 256; ++blocks) {
    b.fill(0.5f);
    f.device->processBlock(b.block);
    for (const auto& channel : b.data) {
      for (const float v : channel) {
        EXPECT_TRUE(std::isfinite(v) && std::fabs(v) <= 16.0f) << v;
        nonFinite += !std::isfinite(v);
      }
    }
    if (nonFinite > 0) break;
  }
  EXPECT_EQ(nonFinite, 0) << "after " << blocks << " blocks";
}

// A slot stored before its values were checked (an older file) that holds a value no filter can
// play is refused when it is selected: the slot that plays goes on playing, the client is told
// why, and the active slot it reads back is the one it hears. So is one of another topology, whose
// rebuild of the runtime would otherwise drop the slot that plays.
TEST(EndpointDeviceSlotHooks, AStoredSlotWithValuesThatCannotPlayIsRefusedAtLoad) {
  testsupport::TempDir dir;
  auto store = std::make_shared<filter::FilterManager>(4, dir.path().string(), false);
  DeviceFixture f(fiirConfig(), {}, store);
  f.model.activeSlot.addListener([&](const ActiveSlot& s) { f.device->activeSlotChanged(s.index); });
  ep::OperationMode mode;
  mode.set_filtering_enabled(true);
  f.model.operationMode.set(-1, mode);
  f.device->prepareInternal(48000, 256, -1);
  f.device->setMasterGainToDSP(0.0f);
  f.device->onSetFilterSlot(1, std::make_shared<ep::FilterSlot>(gainSlot(0.5f)), {});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Slot 2 shares the playing slot's FIIR topology; slot 3 is DRFIR, slot 4 DRFIR with a gain the
  // output stage refuses.
  ep::FilterSlot fiir = gainSlot(0.25f);
  (*fiir.mutable_sections())[0]
      .mutable_rates()
      ->at(48000)
      .mutable_cells(1)
      ->mutable_fiir()
      ->mutable_fir()
      ->set_fir_taps(0, nan);
  ep::FilterSlot drfir = gainSlot(0.25f, ep::DUAL_RATE_FILTER);
  for (auto& cell : *(*drfir.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells())
    cell.mutable_drfir()->mutable_fir_lo()->add_fir_taps(0.25f);
  drfir.mutable_sections()
      ->at(0)
      .mutable_rates()
      ->at(48000)
      .mutable_cells(1)
      ->mutable_drfir()
      ->mutable_fir_lo()
      ->set_fir_taps(0, nan);
  ep::FilterSlot loud = gainSlot(0.25f, ep::DUAL_RATE_FILTER);
  for (auto& cell : *(*loud.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells())
    cell.mutable_drfir()->mutable_fir_lo()->add_fir_taps(0.25f);
  loud.add_gain_delay()->set_gain_db(200.0f);
  const struct {
    int slot;
    const ep::FilterSlot& filter;
    const char* why;
  } cases[] = {
      {2, fiir, "section 0 at 48000 Hz, cell (input 1, output 1): fir tap 0 is nan"},
      {3, drfir, "section 0 at 48000 Hz, cell (input 1, output 1): fir_lo tap 0 is nan"},
      {0, loud, "gain and delay of input 0: gain_db is 200, beyond 20"},
  };
  // A second of audio: the cross-fades of the loads before are over, and what plays is heard.
  const auto expectSlot1Plays = [&] {
    HostBuffer b(3, 256);
    for (int i = 0; i < 48000 / 256; ++i) {
      b.fill(0.2f);
      f.device->processBlock(b.block);
    }
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(b.data[size_t(ch)][255], 0.1f, 2e-3) << "channel " << ch;
    EXPECT_EQ(f.device->onGetActiveSlot(), 1) << "slot 1 plays";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    // An older file: a transfer would refuse it.
    store->setFilterForSlot(c.slot, std::make_shared<ep::FilterSlot>(c.filter), {}, "");
    f.device->onSetActiveSlot(1);
    f.model.manager.waitDispatcherDone();
    expectSlot1Plays();

    const std::string why = std::string("Filter holds a value that cannot play: ") + c.why;
    try {
      f.device->onSetActiveSlot(c.slot);
      ADD_FAILURE() << "a slot that cannot play was selected";
    } catch (const grpc::Status& status) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      EXPECT_EQ(status.error_message(), why);
    }
    f.model.manager.waitDispatcherDone();
    EXPECT_NE(f.device->onGetActiveSlot(), c.slot);
    EXPECT_EQ(f.device->dspConfig().harth_topology, ZHDSP_HARTH_TOPOLOGY_FIIR) << "the runtime was not rebuilt";
    expectSlot1Plays();
  }
  // The model gives the selection back to slot 1, which hides a runtime rebuilt for the refused
  // slot's topology: the device on its own refuses before any rebuild.
  for (const auto* filter : {&drfir, &loud}) {
    EXPECT_NE(errorOf([&] { f.device->loadFilterToDSP(3, *filter, false); }), "(no error)");
    EXPECT_EQ(f.device->dspConfig().harth_topology, ZHDSP_HARTH_TOPOLOGY_FIIR) << "the runtime was not rebuilt";
    expectSlot1Plays();
  }
}

// A client may select a slot the device refuses as often as it likes: an empty one with nothing
// playing, or one whose filter cannot play while another plays (which then plays again). Each flood
// leaves a few lines in the log, not one or two per request.
TEST(EndpointDeviceSlotHooks, SelectionsRefusedAgainAndAgainLeaveAFewLines) {
  testsupport::TempDir dir;
  auto store = std::make_shared<filter::FilterManager>(4, dir.path().string(), false);
  DeviceFixture f(fiirConfig(), {}, store);
  f.model.activeSlot.addListener([&](const ActiveSlot& s) { f.device->activeSlotChanged(s.index); });
  f.device->prepareInternal(48000, 256, -1);
  ep::FilterSlot broken = gainSlot(0.5f);
  broken.add_gain_delay()->set_gain_db(200.0f);
  // Stored past the transfer's judgement, as a slot file of an earlier version may be.
  store->setFilterForSlot(3, std::make_shared<ep::FilterSlot>(broken), {}, "");
  const struct {
    const char* name;
    int playing;  // -1: none
    int selected;
  } cases[] = {{"an empty slot, none playing", -1, 2}, {"a slot that cannot play, slot 1 playing", 1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.playing >= 0) {
      f.device->onSetFilterSlot(c.playing, std::make_shared<ep::FilterSlot>(gainSlot(0.5f)), {});
      f.device->onSetActiveSlot(c.playing);
      f.model.manager.waitDispatcherDone();
      ASSERT_EQ(f.device->onGetActiveSlot(), c.playing);
    }
    testsupport::LogCapture log{INFO};
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
      try {
        f.device->onSetActiveSlot(c.selected);
      } catch (const grpc::Status& status) {
        if (status.error_code() == grpc::StatusCode::FAILED_PRECONDITION) ++refused;
      }
      f.model.manager.waitDispatcherDone();
    }
    EXPECT_GE(refused, 299) << "the first selection after a start may be answered before its load";
    EXPECT_EQ(f.device->onGetActiveSlot(), c.playing);
    const auto lines = log.events();
    EXPECT_LE(lines.size(), 4u);
    for (const auto& line : lines) EXPECT_LE(line.message.size(), 300u) << line.message;
  }
}

// A DRFIR slot of the device's three speakers: each cell a low-rate and a full-rate part.
ep::FilterSlot drfirSlot(float gain) {
  ep::FilterSlot slot = gainSlot(gain, ep::DUAL_RATE_FILTER);
  for (auto& cell : *(*slot.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells()) {
    cell.clear_fiir();
    cell.mutable_drfir()->mutable_fir_lo()->add_fir_taps(gain);
    cell.mutable_drfir()->mutable_fir_hi()->add_fir_taps(0.0f);
  }
  return slot;
}

// A transfer stores only a slot that the device plays, judged by the rule a selection of it
// applies: what the selection would refuse, or play as silence on a loudspeaker, is refused at the
// transfer and the slot stored before stays.
TEST(EndpointDeviceSlotHooks, ATransferTheDeviceWouldNotPlayIsRefusedAndTheStoredSlotStays) {
  testsupport::TempDir dir;
  auto store = std::make_shared<filter::FilterManager>(4, dir.path().string(), false);
  DeviceFixture f(fiirConfig(), {}, store);
  f.device->prepareInternal(48000, 256, -1);
  const auto cellOf = [](ep::FilterSlot& slot, int rate = 48000) -> ep::FilterCell& {
    return *(*slot.mutable_sections())[0].mutable_rates()->at(rate).mutable_cells(1);
  };
  ep::FilterSlot noTaps = gainSlot(0.5f);
  cellOf(noTaps).mutable_fiir()->mutable_fir()->clear_fir_taps();
  ep::FilterSlot noBiquads = gainSlot(0.5f);
  cellOf(noBiquads).mutable_fiir()->mutable_iir()->clear_biquads();
  ep::FilterSlot longFir = gainSlot(0.5f);
  cellOf(longFir).mutable_fiir()->mutable_fir()->mutable_fir_taps()->Resize(1025, 0.001f);
  // Plays at the device's 48 kHz, but not at 44.1 kHz, which it fills too.
  ep::FilterSlot longFirAt44k = gainSlot(0.5f);
  {
    auto& rates = *(*longFirAt44k.mutable_sections())[0].mutable_rates();
    rates[44100] = rates[48000];
    cellOf(longFirAt44k, 44100).mutable_fiir()->mutable_fir()->mutable_fir_taps()->Resize(1025, 0.001f);
  }
  ep::FilterSlot only44k = gainSlot(0.5f);
  auto& rates = *(*only44k.mutable_sections())[0].mutable_rates();
  rates[44100] = rates[48000];
  rates.erase(48000);
  ep::FilterSlot farDelay = drfirSlot(0.5f);
  cellOf(farDelay).mutable_drfir()->set_delay_hi(1 << 20);
  ep::FilterSlot emptyParts = drfirSlot(0.5f);
  cellOf(emptyParts).mutable_drfir()->Clear();
  ep::FilterSlot loud = drfirSlot(0.5f);
  loud.add_gain_delay()->set_gain_db(30.0f);
  const struct {
    const char* name;
    const ep::FilterSlot& slot;
    const char* reason;  // a part of the refusal
  } cases[] = {
      {"FIIR cell without taps", noTaps, "FIIR empty coeffs"},
      {"FIIR cell without biquads", noBiquads, "FIIR empty coeffs"},
      {"FIIR cell of 1,025 taps", longFir, "room correction"},
      {"FIIR cell of 1,025 taps at 44.1 kHz only", longFirAt44k, "cannot play at 44100 Hz"},
      {"only a 44.1 kHz matrix at 48 kHz", only44k, "sample rate not found: 48000"},
      {"DRFIR full-rate delay of 2^20", farDelay, "room correction"},
      {"DRFIR cell without either part", emptyParts, "output 1 at 48000 Hz hold no filter"},
      {"+30 dB", loud, "gain_db is 30, beyond 20"},
  };
  const ep::FilterSlot good = drfirSlot(0.25f);
  f.device->onSetFilterSlot(1, std::make_shared<ep::FilterSlot>(good), {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      f.device->onSetFilterSlot(1, std::make_shared<ep::FilterSlot>(c.slot), {});
      ADD_FAILURE() << "stored";
    } catch (const grpc::Status& status) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(status.error_message().rfind("Filter transfer refused: ", 0), 0u) << status.error_message();
      EXPECT_NE(status.error_message().find(c.reason), std::string::npos) << status.error_message();
    }
    ASSERT_TRUE(store->slotExists(1));
    EXPECT_TRUE(store->getFilterInSlot(1)->SerializeAsString() == good.SerializeAsString())
        << "the stored slot changed";
  }
  // What a transfer took plays when selected.
  f.device->setActiveSlotToDSP(1, false);

  // A signed envelope is judged alike: its signature vouches for the sender, not for what plays.
  const auto& keys = endpointtest::TestKeys::get();
  store->setPublicKeyForSignedFilters(keys.publicPem);
  const auto sign = [&](const ep::FilterSlot& slot) {
    return sigwrap::sign_data(slot.SerializeAsString(), sigwrap::content_type_filter_slot, keys.privatePem);
  };
  const std::string refused = errorOf([&] { f.device->onSetFilterSlotSigned(1, sign(longFir)); });
  EXPECT_EQ(refused.rfind("Filter transfer refused: ", 0), 0u) << refused;
  EXPECT_FALSE(store->isSignedFilter(1));
  EXPECT_TRUE(store->getFilterInSlot(1)->SerializeAsString() == good.SerializeAsString()) << "the stored slot changed";
  f.device->onSetFilterSlotSigned(2, sign(good));
  EXPECT_TRUE(store->isSignedFilter(2));
}

// A selection the device refuses never leaves the slot that plays, not for a block: the refusal
// comes before anything reaches the runtime, on the first selection after a start as on any
// later one, whether a client or the window (the model's listener) makes it.
TEST(EndpointDeviceSlotHooks, ARefusedSelectionNeverLeavesThePlayingSlot) {
  testsupport::TempDir dir;
  auto store = std::make_shared<filter::FilterManager>(4, dir.path().string(), false);
  DeviceFixture f(fiirConfig(), {}, store);
  f.model.activeSlot.addListener([&](const ActiveSlot& s) { f.device->activeSlotChanged(s.index); });
  ep::OperationMode mode;
  mode.set_filtering_enabled(true);
  f.model.operationMode.set(-1, mode);
  f.device->prepareInternal(48000, 256, -1);
  f.device->setMasterGainToDSP(0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ep::FilterSlot nanTap = gainSlot(0.25f);
  (*nanTap.mutable_sections())[0]
      .mutable_rates()
      ->at(48000)
      .mutable_cells(1)
      ->mutable_fiir()
      ->mutable_fir()
      ->set_fir_taps(0, nan);
  ep::FilterSlot otherKind = gainSlot(0.25f, ep::DUAL_RATE_FILTER);  // FIIR cells in a DRFIR section
  ep::FilterSlot loud = gainSlot(0.25f);
  loud.add_gain_delay()->set_gain_db(30.0f);
  // Older files: a transfer would refuse them.
  store->setFilterForSlot(0, std::make_shared<ep::FilterSlot>(nanTap), {}, "");
  store->setFilterForSlot(2, std::make_shared<ep::FilterSlot>(otherKind), {}, "");
  store->setFilterForSlot(3, std::make_shared<ep::FilterSlot>(loud), {}, "");
  store->setFilterForSlot(1, std::make_shared<ep::FilterSlot>(gainSlot(0.5f)), {}, "");

  const auto refused = [&](int slot) {
    try {
      f.device->onSetActiveSlot(slot);
    } catch (const grpc::Status& status) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      return true;
    }
    return false;
  };
  // The first selection of a device that has loaded nothing yet.
  EXPECT_TRUE(refused(0)) << "the first selection of a slot with a NaN tap was answered OK";
  f.model.manager.waitDispatcherDone();
  EXPECT_EQ(f.device->onGetActiveSlot(), -1);

  // Slot 1 halves the signal; the audio thread plays on while the selections come.
  f.device->onSetActiveSlot(1);
  f.model.manager.waitDispatcherDone();
  std::atomic<bool> playing{true};
  std::atomic<int> blocks{0};
  std::atomic<int> unfiltered{0};
  std::thread audio([&] {
    HostBuffer b(3, 256);
    while (playing.load()) {
      b.fill(0.2f);
      f.device->processBlock(b.block);
      // Past the first second the cross-fade to slot 1 is long over.
      if (blocks.fetch_add(1) >= 48000 / 256) {
        for (int ch = 0; ch < 3; ++ch) unfiltered += std::fabs(b.data[size_t(ch)][255] - 0.1f) > 0.005f;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  while (blocks.load() < 48000 / 256 + 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  testsupport::LogCapture log;
  for (int round = 0; round < 3; ++round) {
    for (const int slot : {0, 2, 3}) {
      SCOPED_TRACE(slot);
      EXPECT_TRUE(refused(slot));
      EXPECT_EQ(f.device->onGetActiveSlot(), 1);
      // As the window selects it.
      f.model.activeSlot.set(-1, ActiveSlot{slot});
      f.model.manager.waitDispatcherDone();
      EXPECT_EQ(f.device->onGetActiveSlot(), 1);
      const int seen = blocks.load();
      while (blocks.load() < seen + 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  playing.store(false);
  audio.join();
  EXPECT_EQ(unfiltered.load(), 0) << "samples heard without slot 1's filter, of " << blocks.load() << " blocks";
  // The window's refusals say what plays, in the window's numbering.
  EXPECT_TRUE(log.has(ERROR,
                      "Slot 1 cannot be played; slot 2 plays on: Filter holds a value that cannot play: "
                      "section 0 at 48000 Hz, cell (input 1, output 1): fir tap 0 is nan"));
}

TEST(EndpointDeviceSlotHooks, DeletingTheActiveSlotBypassesRoomCorrection) {
  testsupport::TempDir dir;
  auto store = std::make_shared<filter::FilterManager>(4, dir.path().string(), false);
  DeviceFixture f(fiirConfig(), {}, store);
  Heard<int> deleted(f.model.slotsDeleted);
  f.model.activeSlot.addListener([&](const ActiveSlot& s) { f.device->activeSlotChanged(s.index); });
  ep::OperationMode mode;
  mode.set_filtering_enabled(true);
  f.model.operationMode.set(-1, mode);
  f.device->prepareInternal(48000, 256, -1);
  f.device->onSetFilterSlot(1, std::make_shared<ep::FilterSlot>(gainSlot(0.5f)), {});
  f.device->onSetActiveSlot(1);
  f.model.manager.waitDispatcherDone();
  uint8_t enabled = 0;
  ASSERT_EQ(zhdsp_drc_is_enabled(f.device->runtime(), &enabled), 0);
  EXPECT_EQ(enabled, 1);

  testsupport::LogCapture log{INFO};
  f.device->onFilterSlotDeleted(1);
  f.model.manager.waitDispatcherDone();
  EXPECT_EQ(deleted.get(), std::vector<int>{1});
  EXPECT_FALSE(store->slotExists(1));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "1"));
  ASSERT_EQ(zhdsp_drc_is_enabled(f.device->runtime(), &enabled), 0);
  EXPECT_EQ(enabled, 0);

  // The client selects the deleted slot again: it is told that the slot cannot be played.
  try {
    f.device->onSetActiveSlot(1);
    ADD_FAILURE() << "a deleted slot was selected without a refusal";
  } catch (const grpc::Status& status) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "Slot index 1 not populated");
  }
  EXPECT_EQ(f.device->onGetActiveSlot(), -1);  // nothing plays, and nobody is told otherwise
  f.model.manager.waitDispatcherDone();
  // The log counts slots as the window does, from 1, and says what plays.
  EXPECT_TRUE(log.has(INFO, "Slot 2 holds no filter for the current output layout; playing without room correction"));
  for (const auto& event : log.events()) EXPECT_LT(event.level, ERROR) << event.message;
  ASSERT_EQ(zhdsp_drc_is_enabled(f.device->runtime(), &enabled), 0);
  EXPECT_EQ(enabled, 0);

  // Deleting a slot that has no entry still announces it.
  f.device->onFilterSlotDeleted(3);
  f.model.manager.waitDispatcherDone();
  EXPECT_EQ(deleted.get(), (std::vector<int>{1, 3}));
}

// ---- Concurrency ----

// Slot switches (some forcing a restart), transfers, section writes and renames arrive from
// service threads while the audio thread plays: the audio path never allocates, the runtime ends on
// the slot selected last, and (under ThreadSanitizer) nothing races.
TEST(EndpointDeviceConcurrency, SlotSwitchesAndTransfersBesideTheAudioThread) {
  testsupport::TempDir dir;
  auto store = std::make_shared<filter::FilterManager>(4, dir.path().string(), false);
  DeviceFixture f(fiirConfig(), {}, store);
  f.model.activeSlot.addListener([&](const ActiveSlot& s) { f.device->activeSlotChanged(s.index); });
  ep::OperationMode mode;
  mode.set_filtering_enabled(true);
  f.model.operationMode.set(-1, mode);
  f.device->prepareInternal(48000, 256, -1);
  f.device->setMasterGainToDSP(0.0f);
  f.device->onSetFilterSlot(0, std::make_shared<ep::FilterSlot>(gainSlot(0.5f)), {});
  f.device->onSetFilterSlot(1, std::make_shared<ep::FilterSlot>(gainSlot(0.25f)), {});
  f.device->onSetActiveSlot(0);
  f.model.manager.waitDispatcherDone();

  std::atomic<bool> stop{false};
  std::atomic<size_t> audioAllocations{0};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    HostBuffer b(3, 256);
    testsupport::ThreadAllocationCounter counter;
    while (!stop.load()) {
      for (auto& c : b.data) std::fill(c.begin(), c.end(), 0.2f);
      b.block.isClear = false;
      f.device->processBlock(b.block);
      ++blocks;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    audioAllocations = counter.stop();
  });
  std::thread switches([&] {
    for (int i = 0; i < 12; ++i) {
      EXPECT_NO_THROW(f.device->onSetActiveSlot(i % 2));
      if (i % 4 == 3) {  // a forced reload rebuilds the runtime, on the model's thread as always
        f.model.manager.enqueue(reinterpret_cast<unsigned long>(&switches),
                                [&f, i] { f.device->setActiveSlotToDSP(i % 2, true); });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::thread transfers([&] {
    ep::SlotInfoUpdate update;
    update.set_name("renamed");
    for (int i = 0; i < 12; ++i) {
      f.device->onSetFilterSlot(i % 2, std::make_shared<ep::FilterSlot>(gainSlot(i % 2 ? 0.25f : 0.5f)), {});
      f.device->onSetFilterSection(0, 4, std::make_shared<ep::FilterSection>(gainSlot(0.1f).sections().at(0)), {});
      f.device->onFilterUpdated(i % 2, update);
      EXPECT_EQ(f.device->onGetSlotInfo(i % 2).name(), "renamed");
    }
  });
  switches.join();
  transfers.join();
  f.device->onSetActiveSlot(1);
  f.model.manager.waitDispatcherDone();
  // Long enough for the last load's cross-fade.
  const int settled = blocks.load() + 200;
  testsupport::eventually([&] { return blocks.load() >= settled; }, std::chrono::seconds(60));
  stop = true;
  audio.join();
  EXPECT_EQ(audioAllocations.load(), 0u);
  EXPECT_EQ(f.device->onGetActiveSlot(), 1);
  ASSERT_TRUE(f.device->hasRuntime());
  HostBuffer b(3, 256);
  for (auto& c : b.data) std::fill(c.begin(), c.end(), 0.2f);
  b.block.isClear = false;
  f.device->processBlock(b.block);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(b.data[size_t(c)][255], 0.05f, 2e-3) << c;
}

// ---- Rest on silence ----

// A slot whose responses ring for their whole length: decaying noise to the last tap of a DRFIR
// (a sixteenth-rate part of 1024 taps: 16384 samples at 48000 Hz), or an FIIR whose recursive
// branch is a resonance that takes about a second to fall below -200 dB.
ep::FilterSlot ringingSlot(ep::FilterType type, float scale) {
  ep::FilterSlot slot;
  ep::FilterSection& section = (*slot.mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(type);
  ep::FilterMatrix& matrix = (*section.mutable_rates())[48000];
  unsigned seed = 7;
  const auto noise = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return float((seed >> 8) & 0xffff) / 32768.0f - 1.0f;
  };
  for (int c = 0; c < 3; ++c) {
    ep::FilterCell* cell = matrix.add_cells();
    cell->set_input_idx(c);
    cell->set_output_idx(c);
    if (type == ep::DUAL_RATE_FILTER) {
      for (int n = 0; n < 1024; ++n) {
        cell->mutable_drfir()->mutable_fir_lo()->add_fir_taps(scale * 0.3f * noise() * std::exp(-2.0f * n / 1024));
        cell->mutable_drfir()->mutable_fir_hi()->add_fir_taps(scale * 0.1f * noise() * std::exp(-4.0f * n / 1024));
      }
      cell->mutable_drfir()->set_delay_hi(52);
    } else {
      for (int n = 0; n < 512; ++n) cell->mutable_fiir()->mutable_fir()->add_fir_taps(scale * 0.05f * noise());
      ep::Biquad* biquad = cell->mutable_fiir()->mutable_iir()->add_biquads();
      const double r = 0.9995, w = 0.01 * (c + 1);
      biquad->set_a1(float(-2.0 * r * std::cos(w)));
      biquad->set_a2(float(r * r));
      biquad->set_b0(scale * 0.001f);
    }
  }
  return slot;
}

// What the loudspeakers play from a device that rests on silence equals what one that never
// rests plays, through a long filter's tail, a slot switch asked for while it rests, and a tone
// that starts anywhere in a block: bit for bit where the filter is FIR only, within -200 dBFS
// where a resonance's last traces were flushed instead of played out.
TEST(EndpointDeviceRest, OutputEqualsANeverRestingRuntime) {
  struct Case {
    const char* name;
    ep::FilterType type;
    int filterType;  // the runtime's topology
    int rate;
    int block;  // the host's: above or below the runtime's (128 frames at 48000 Hz, 512 at 192000 Hz)
    float tolerance;
  };
  const Case cases[] = {
      {"DRFIR at 48000 Hz, host blocks of 512", ep::DUAL_RATE_FILTER, 1, 48000, 512, 0.0f},
      {"DRFIR at 48000 Hz, host blocks of 48", ep::DUAL_RATE_FILTER, 1, 48000, 48, 0.0f},
      {"FIIR at 192000 Hz, host blocks of 64", ep::FIIR_FILTER, 0, 192000, 64, 1e-10f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ep::FilterSlot first = ringingSlot(c.type, 1.0f);
    ep::FilterSlot second = ringingSlot(c.type, -0.5f);
    for (ep::FilterSlot* slot : {&first, &second}) {
      auto& rates = *(*slot->mutable_sections())[0].mutable_rates();
      if (c.rate != 48000) rates[c.rate] = rates[48000];
    }
    std::unique_ptr<DeviceFixture> devices[2];
    for (int d = 0; d < 2; ++d) {
      EndpointDeviceImpl::Config config;
      config.teltraTopology = 0;
      config.filterType = c.filterType;
      config.restOnSilence = d == 0;
      devices[d] = std::make_unique<DeviceFixture>(config);
      ep::OperationMode mode;
      mode.set_filtering_enabled(true);
      devices[d]->model.operationMode.set(-1, mode);
      devices[d]->device->prepareInternal(c.rate, c.block, -1);
      devices[d]->device->setMasterGainToDSP(0.0f);
      devices[d]->device->loadFilterToDSP(3, first, false);
    }
    // Tone, silence, the switch (loaded beside the audio thread, as a client's is; one device
    // after the other: the slot blobs' set-up shares static scratch), 1.5 s of silence once both
    // loads are done, tone from a sample inside a block.
    const int64_t second1 = c.rate;
    const int64_t switchAt = 3 * second1 / c.block * c.block;
    int64_t toneAgain = std::numeric_limits<int64_t>::max();
    int64_t end = toneAgain;
    std::vector<float> played[2];
    uint64_t restedBeforeSwitch = 0;
    std::thread loads;
    std::atomic<int> loaded{0};
    std::string loadErrors[2];
    HostBuffer buffers[2] = {HostBuffer(3, c.block), HostBuffer(3, c.block)};
    for (int64_t at = 0; at < end; at += c.block) {
      if (at == switchAt) {
        restedBeforeSwitch = devices[0]->device->restedBlocks();
        loads = std::thread([&] {
          for (int d = 0; d < 2; ++d) {
            loadErrors[d] = errorOf([&] { devices[d]->device->loadFilterToDSP(4, second, false); });
            ++loaded;
          }
        });
      }
      if (at > switchAt && toneAgain == std::numeric_limits<int64_t>::max() && loaded.load() == 2) {
        toneAgain = at + 3 * second1 / 2 + 37;
        end = toneAgain + second1 / 2;
      }
      if (at >= 60 * second1) {
        ADD_FAILURE() << "the loads did not end";
        break;
      }
      for (int d = 0; d < 2; ++d) {
        HostBuffer& b = buffers[d];
        for (int ch = 0; ch < 3; ++ch) {
          for (int i = 0; i < c.block; ++i) {
            const int64_t t = at + i;
            const bool tone = t < second1 / 2 || t >= toneAgain;
            b.data[size_t(ch)][size_t(i)] = tone ? 0.3f * float(std::sin(0.05 * double(ch + 1) * double(t))) : 0.0f;
          }
        }
        b.block.isClear = false;
        devices[d]->device->processBlock(b.block);
        for (int i = 0; i < c.block; ++i) played[d].push_back(b.block.isClear ? 0.0f : b.data[0][size_t(i)]);
      }
    }
    loads.join();
    EXPECT_EQ(loadErrors[0], "(no error)");
    EXPECT_EQ(loadErrors[1], "(no error)");
    EXPECT_GT(restedBeforeSwitch, 0u) << "the runtime never rested before the switch";
    EXPECT_GT(devices[0]->device->restedBlocks(), restedBeforeSwitch) << "nor after it";
    EXPECT_EQ(devices[1]->device->restedBlocks(), 0u);
    ASSERT_EQ(played[0].size(), played[1].size());
    float worst = 0.0f;
    size_t firstDifference = played[0].size();
    for (size_t i = 0; i < played[0].size(); ++i) {
      const float difference = std::fabs(played[0][i] - played[1][i]);
      if (difference > c.tolerance && firstDifference == played[0].size()) firstDifference = i;
      worst = std::max(worst, difference);
    }
    EXPECT_LE(worst, c.tolerance) << "first difference at sample " << firstDifference;
    // The comparison saw the filter at work on both tones.
    float loudest = 0.0f;
    for (size_t i = size_t(toneAgain); i < played[1].size(); ++i) loudest = std::max(loudest, std::fabs(played[1][i]));
    EXPECT_GT(loudest, 0.01f);
  }
}

}  // namespace

namespace {

// A slot of the room correction that passes each channel at gain, with one diagonal cell per
// channel for each variant given as (kind's info, rate).
ep::FilterSlot slotOfVariants(ep::FilterType type, const std::vector<std::pair<ep::FilterCell, int>>& cells,
                              int channels) {
  ep::FilterSlot slot;
  ep::FilterSection& section = (*slot.mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(type);
  for (const auto& [cell, rate] : cells) {
    for (int c = 0; c < channels; ++c) {
      ep::FilterCell* added = (*section.mutable_rates())[rate].add_cells();
      *added = cell;
      added->set_input_idx(c);
      added->set_output_idx(c);
    }
  }
  return slot;
}

// What a calibration tool does with the application's own description: it fills a matrix for
// every variant the device offers for the room correction's diagonal cells, one rate at a time and
// all of them together, and the device stores each transfer. A variant at a rate the device builds
// no runtime for is not offered.
TEST(EndpointDeviceSlotHooks, EveryOfferedVariantIsStoredAloneAndAllTogether) {
  const char* source = std::getenv("ZHP_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string builtIn = std::string(source) + "/src/app/model/resources/device_configuration.json";
  const struct {
    const char* name;
    int filterType;
    int teltra;
  } kinds[] = {{"FIIR", ZHDSP_HARTH_TOPOLOGY_FIIR, 0}, {"DRFIR", ZHDSP_HARTH_TOPOLOGY_DRFIR, 0}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    testsupport::TempDir dir;
    auto store = std::make_shared<filter::FilterManager>(8, dir.path().string(), false);
    // The test device with the application's filter variants.
    auto info = makeServerInfo([&](nlohmann::json& doc) {
      const auto app = testsupport::readJson(builtIn);
      for (const char* list : {"fiirInfo", "drfirInfo", "iirInfo", "delayGainInfo"})
        doc["topology"][list] = app["topology"][list];
    });
    TestModel model;
    EndpointDeviceImpl::Config config;
    config.filterType = kind.filterType;
    config.teltraTopology = kind.teltra;
    EndpointDeviceImpl device(nullptr, info, store, &model, config);
    const auto state = info->state();
    const int channels = static_cast<int>(state->speakerInfos.size());
    std::vector<std::pair<ep::FilterCell, int>> offered;
    ep::FilterType type = ep::FIIR_FILTER;
    if (kind.filterType == ZHDSP_HARTH_TOPOLOGY_FIIR) {
      for (const auto& v : state->fiirInfos) {
        ep::FilterCell cell;
        cell.mutable_fiir()->mutable_info()->CopyFrom(v);
        cell.mutable_fiir()->mutable_fir()->add_fir_taps(0.5f);
        cell.mutable_fiir()->mutable_iir()->add_biquads();
        offered.emplace_back(cell, int(v.samplerate()));
      }
    } else {
      type = ep::DUAL_RATE_FILTER;
      for (const auto& v : state->drfirInfos) {
        if (v.num_fir_taps_hi() == 0) continue;  // offered for cross cells only
        ep::FilterCell cell;
        cell.mutable_drfir()->mutable_info()->CopyFrom(v);
        cell.mutable_drfir()->mutable_fir_lo()->add_fir_taps(0.5f);
        cell.mutable_drfir()->mutable_fir_hi()->add_fir_taps(0.0f);
        cell.mutable_drfir()->set_delay_hi(v.delay_hi_min());
        offered.emplace_back(cell, int(v.samplerate()));
      }
    }
    ASSERT_GE(offered.size(), 2u);
    std::vector<std::vector<std::pair<ep::FilterCell, int>>> transfers;
    for (const auto& one : offered) transfers.push_back({one});
    transfers.push_back(offered);
    for (size_t i = 0; i < transfers.size(); ++i) {
      std::string rates;
      for (const auto& [cell, rate] : transfers[i]) rates += " " + std::to_string(rate);
      SCOPED_TRACE("rates" + rates);
      try {
        device.onSetFilterSlot(int(i), std::make_shared<ep::FilterSlot>(slotOfVariants(type, transfers[i], channels)),
                               {});
      } catch (const grpc::Status& status) {
        ADD_FAILURE() << status.error_message();
      }
      EXPECT_TRUE(store->slotExists(int(i)));
    }
  }
}

}  // namespace
