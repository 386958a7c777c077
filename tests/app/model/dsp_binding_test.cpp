/*
 * Builds the plugin model in a temporary home and checks what its settings, slots and parameters
 * do to the DSP. The first tests read back the configuration the settings produce; the later ones
 * measure audio passed through the endpoint device or ask the runtime whether correction is
 * enabled. Those later tests need an order: store the slots, enable filtering, prepare the device,
 * select a slot and let the model settle before looking at the result. The last one also serves
 * the device over gRPC, to see changes as a client receives them.
 */
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ModelFixture.h"
#include "NotificationClient.h"
#include "support/TestSupport.h"
#include "zhdsp/zhdsp.h"

namespace {

using modeltest::Model;
namespace ep = zio::endpoint;

// A key missing from the settings takes its default, so the empty first row pins down the
// defaults: two lanes, no input EQ, unity gain, DRFIR and the full matrix.
TEST(PluginDataDspBinding, RuntimeConfigurationFollowsTheSettings) {
  const struct {
    modeltest::Settings settings;
    int lanes, eqSos;
    // A linear factor, while the setting is in decibels: "-6" becomes 10^(-6/20) = 0.501187.
    float dspGain;
    zhdsp_harth_topology harth;
    // An absent teltra setting and an empty one differ: with DRFIR the first gives FULL, the
    // second NONE.
    zhdsp_teltra_topology teltra;
    bool lfeBoost;
  } cases[] = {
      {{}, 2, 0, 1.0f, ZHDSP_HARTH_TOPOLOGY_DRFIR, ZHDSP_TELTRA_TOPOLOGY_FULL, false},
      {{{"oneLaneMode", "1"}, {"inputEQ", "1"}, {"dspGain", "-6"}},
       1,
       2,
       0.501187f,
       ZHDSP_HARTH_TOPOLOGY_DRFIR,
       ZHDSP_TELTRA_TOPOLOGY_FULL,
       false},
      {{{"filterType", "FIIR_FILTER"}, {"teltra", "IIR"}},
       2,
       0,
       1.0f,
       ZHDSP_HARTH_TOPOLOGY_FIIR,
       ZHDSP_TELTRA_TOPOLOGY_IIR,
       false},
      {{{"filterType", "FIIR"}, {"teltra", "1"}},
       2,
       0,
       1.0f,
       ZHDSP_HARTH_TOPOLOGY_FIIR,
       ZHDSP_TELTRA_TOPOLOGY_IIR,
       false},
      {{{"filterType", "MRFIR"}, {"teltra", "0"}, {"lfeAdd10dbGain", "1"}},
       2,
       0,
       1.0f,
       ZHDSP_HARTH_TOPOLOGY_MRFIR,
       ZHDSP_TELTRA_TOPOLOGY_NONE,
       true},
      {{{"teltra", ""}}, 2, 0, 1.0f, ZHDSP_HARTH_TOPOLOGY_DRFIR, ZHDSP_TELTRA_TOPOLOGY_NONE, false},
      // The full matrix belongs to DRFIR and MRFIR: FIIR runs without, asked for or not.
      {{{"filterType", "FIIR"}}, 2, 0, 1.0f, ZHDSP_HARTH_TOPOLOGY_FIIR, ZHDSP_TELTRA_TOPOLOGY_NONE, false},
      {{{"filterType", "FIIR"}, {"teltra", "FULL"}},
       2,
       0,
       1.0f,
       ZHDSP_HARTH_TOPOLOGY_FIIR,
       ZHDSP_TELTRA_TOPOLOGY_NONE,
       false},
      {{{"filterType", "MRFIR"}}, 2, 0, 1.0f, ZHDSP_HARTH_TOPOLOGY_MRFIR, ZHDSP_TELTRA_TOPOLOGY_FULL, false},
  };
  for (const auto& c : cases) {
    apptest::TempHome home;
    Model model(home, c.settings);
    const zhdsp_config& config = model->endpointDevice->dspConfig();
    EXPECT_EQ(config.num_lanes, c.lanes);
    EXPECT_EQ(config.input_eq_num_sos, c.eqSos);
    EXPECT_NEAR(config.dsp_gain, c.dspGain, 1e-5);
    EXPECT_EQ(config.harth_topology, c.harth);
    EXPECT_EQ(config.teltra_topology, c.teltra);
    EXPECT_EQ(config.lfe_boost != 0, c.lfeBoost);
    EXPECT_EQ(config.maximum_delay_ms, 100.0f);
    EXPECT_EQ(config.drfir_hi_delay_ms, 100.0f);
    EXPECT_EQ(model->supportsInputEQ(), c.eqSos > 0);
    EXPECT_EQ(model->serverInfo->getPlaybackUrl(), "") << "no streaming server without the setting";
  }
}

TEST(PluginDataDspBinding, UnknownTeltraTextIsLoggedAndMeansNone) {
  apptest::TempHome home;
  // The capture starts before the model exists, so that a message logged during construction is
  // caught.
  testsupport::LogCapture log;
  Model model(home, {{"teltra", "low"}});
  EXPECT_EQ(model->endpointDevice->dspConfig().teltra_topology, ZHDSP_TELTRA_TOPOLOGY_NONE);
  EXPECT_TRUE(log.has(zolva::log::ERROR, "Topology 'low' not supported, using default 'NONE'"));
}

TEST(PluginDataDspBinding, StreamingServesPlaybackOnTheFirstDevicesUrl) {
  apptest::TempHome home;
  Model model(home, {{"enableStreaming", "1"}});
  EXPECT_EQ(model->serverInfo->getPlaybackUrl(), "inproc://playback-1");
  EXPECT_TRUE(model->endpointDevice->config().enableStreaming);
}

// A filter slot whose room correction scales each of three channels by gain.
ep::FilterSlot gainSlot(float gain) {
  ep::FilterSlot slot;
  slot.mutable_info()->set_name("gain");
  ep::FilterSection& section = (*slot.mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(ep::FIIR_FILTER);
  // The key is a sample rate and has to match the 48000 with which the tests prepare the device.
  ep::FilterMatrix& matrix = (*section.mutable_rates())[48000];
  for (int c = 0; c < 2; ++c) {
    ep::FilterCell* cell = matrix.add_cells();
    cell->set_input_idx(c);
    cell->set_output_idx(c);
    // One tap of value gain makes the FIR part a plain multiplication, so a unit impulse comes out
    // with a peak of gain. The tests count on the default biquad beside it changing nothing.
    cell->mutable_fiir()->mutable_fir()->add_fir_taps(gain);
    cell->mutable_fiir()->mutable_iir()->add_biquads();
  }
  return slot;
}

// Two channels of host audio as the processor hands them to the endpoint device.
struct HostBuffer {
  // The block is given raw pointers into data and ptrs, so neither vector may be resized
  // afterwards. A copy of the struct would still point at the samples of the original.
  explicit HostBuffer(int frames) : data(2, std::vector<float>(size_t(frames))) {
    for (auto& c : data) ptrs.push_back(c.data());
    block.channels = ptrs.data();
    block.numChannels = 2;
    block.numSamples = frames;
  }
  std::vector<std::vector<float>> data;
  std::vector<float*> ptrs;
  audio::Block block;
};

// The largest magnitude of the response to a unit impulse, over two seconds of audio.
float impulsePeak(EndpointDeviceImpl& device) {
  HostBuffer b(256);
  float peak = 0.0f;
  for (int i = 0; i < 2 * 48000 / 256; ++i) {
    // The output replaces the input in this buffer, so the last response has to be cleared before
    // the next impulse.
    for (auto& c : b.data) std::fill(c.begin(), c.end(), 0.0f);
    // An impulse every block keeps the cross-fade and the latency out of the measurement.
    b.data[0][0] = 1.0f;
    b.block.isClear = false;
    device.processBlock(b.block);
    // 48000 / 256 is 187 in integers, so blocks 0 to 187 are skipped and 188 to 374 are measured.
    // A filter change made just before the call thus gets about a second to fade in.
    if (i > 48000 / 256) peak = std::max(peak, *std::max_element(b.data[0].begin(), b.data[0].end()));
  }
  return peak;
}

// The processor prepares the device and pushes every parameter to it; a client then selects a
// stored slot from another thread, and the listener on the message thread loads it.
TEST(PluginDataDspBinding, ActiveSlotSetOffTheMessageThreadLoadsTheStoredSlot) {
  apptest::TempHome home;
  Model model(home, {{"filterType", "FIIR"}, {"teltra", "NONE"}});
  model->filterManager->setFilterForSlot(2, std::make_shared<ep::FilterSlot>(gainSlot(0.25f)), {}, "");
  ep::OperationMode mode;
  mode.set_filtering_enabled(true);
  model->operationMode.set(-1, mode);
  model->endpointDevice->prepareInternal(48000, 256, -1);
  model->parameterManager.syncAllBackends();
  model.settle();
  const float bypassed = impulsePeak(*model->endpointDevice);
  EXPECT_NEAR(bypassed, 1.0f, 0.02f) << "no slot is active: the impulse passes";

  std::thread client([&] { model->activeSlot.set(-1, ActiveSlot{2}); });
  // Joining first makes sure the slot is already set when the model settles.
  client.join();
  model.settle();
  EXPECT_NEAR(impulsePeak(*model->endpointDevice), 0.25f, 0.01f) << "the stored slot's filter is not heard";
}

// Deleting the active slot takes its filter out of the DSP before the notification stream hears
// of the change; deleting another slot only reports it.
TEST(PluginDataDspBinding, DeletingTheActiveSlotBypassesBeforeTheChangeIsReported) {
  apptest::TempHome home;
  Model model(home, {{"filterType", "FIIR"}, {"teltra", "NONE"}});
  for (int slot : {1, 3})
    model->filterManager->setFilterForSlot(slot, std::make_shared<ep::FilterSlot>(gainSlot(0.5f)), {}, "");
  ep::OperationMode mode;
  mode.set_filtering_enabled(true);
  model->operationMode.set(-1, mode);
  model->endpointDevice->prepareInternal(48000, 256, -1);
  model->activeSlot.set(-1, ActiveSlot{1});
  model.settle();
  uint8_t enabled = 0;
  ASSERT_EQ(zhdsp_drc_is_enabled(model->endpointDevice->runtime(), &enabled), 0);
  // Without this precondition, the 0 expected after the deletion would prove nothing.
  ASSERT_EQ(enabled, 1);

  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port; gRPC stores its number in port during BuildAndStart,
  // so the channel can only be created after that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(model->endpointDevice.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto stub = ep::EndpointDevice::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  {
    // The inner scope ends the client before server->Shutdown(), which waits for calls still in
    // progress.
    endpointtest::NotificationClient notifications(*stub);
    ASSERT_TRUE(notifications.next()) << "the stream did not open";  // its first message is empty

    model->slotDeleted.set(-1, 3);  // not the active one
    EXPECT_EQ(notifications.nextChanges(), std::vector<int>{ep::ACTIVE_SLOT_CHANGED});
    ASSERT_EQ(zhdsp_drc_is_enabled(model->endpointDevice->runtime(), &enabled), 0);
    EXPECT_EQ(enabled, 1);

    model->slotDeleted.set(-1, 1);
    // There is no settling between this message and the query below: once the client has heard of
    // the deletion, the filter must already be out of the DSP.
    EXPECT_EQ(notifications.nextChanges(), std::vector<int>{ep::ACTIVE_SLOT_CHANGED});
    ASSERT_EQ(zhdsp_drc_is_enabled(model->endpointDevice->runtime(), &enabled), 0);
    EXPECT_EQ(enabled, 0) << "the deleted slot still plays";

    // The shelves and the gain offset are no device notification.
    model->inputEqLowGain.set(-1, 2.0f);
    model->gainOffset.set(-1, -1.0f);
    // This change is set last as a marker. Had either of the two before it been reported, that
    // message would arrive first and the comparison would fail.
    model->speakerGain.set(-1, -3.0f);
    EXPECT_EQ(notifications.nextChanges(), std::vector<int>{ep::SPEAKER_GAIN_CHANGED});
  }
  server->Shutdown();
}

}  // namespace
