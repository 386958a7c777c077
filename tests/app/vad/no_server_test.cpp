/*
 * Runs the bridge with its runtime directories pointed at an empty temporary one, so that the
 * connection has to succeed without an audio server. The environment is set first, then the ring
 * is created, a fake system leaves a device id behind, and a second bridge reads blocks written
 * straight into the mapping. The log and the callback's flags show the rest of the outcome.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "FakeAudioSystem.h"
#include "RingFixture.h"
#include "vad/AudioSystem.h"
#include "support/TestSupport.h"
#include "vad/BridgeState.h"
#include "vad/SharedMemory.h"
#include "vad/VirtualAudioDevice.h"

namespace zl = zolva::log;

namespace {

// Keeps just the two events the test checks; the bridge gets a raw pointer to it, so it is
// declared before the bridge.
class Callback : public vad::ICallback {
 public:
  bool ICallback_Connected(vad::VirtualAudioDevice*, int, int, int) override { return connected = true; }
  void ICallback_volumeOrMuteChanged(float, bool) override {}
  void ICallback_Disconnected() override { disconnected = true; }
  void ICallback_sampleRateChanged(int) override {}
  bool connected = false;
  bool disconnected = false;
};

// No audio server in reach: the bridge still connects, changes no default, and reads the ring.
TEST(NoServer, BridgeConnectsAndReadsTheRing) {
  testsupport::TempDir runtime("vad-noserver");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::setenv("PIPEWIRE_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::setenv("PIPEWIRE_REMOTE", "zhp-no-such-server", 1);
  // The process id keeps test processes running at once from sharing a ring.
  const std::string ring = "/zhp_vad_noserver_" + std::to_string(::getpid());
  ::setenv(platform::kVadRingNameVariable, ring.c_str(), 1);
  ASSERT_EQ(vad::setUpSharedMemory(), vad::kSetUpOk);
  vad::writeOutputDeviceName("Test-Output");
  platform::VadRing* mapping = vad::readSharedBufferStruct();

  // An earlier connection, while a server ran, had found the virtual device.
  auto earlier = std::make_shared<vadtest::FakeAudioSystem>();
  earlier->addDevice({22, platform::kVadDeviceUID, platform::kVadDeviceName});
  Callback first;
  // The bridge is destroyed at once, yet the object id it found outlives it, as the next check
  // shows.
  vad::createVAD(48000, 2, 512, &first, earlier).reset();
  ASSERT_EQ(vad::detail::vadObjectId(), 22u);

  // Capturing starts here so that records of the earlier connection cannot satisfy the checks
  // below.
  testsupport::LogCapture log(zl::INFO);
  Callback callback;
  auto bridge = vad::createVAD(48000, 2, 512, &callback);
  EXPECT_TRUE(callback.connected);

  platform::vadSetActive(mapping, true);
  vadtest::Outputs out(2, 512, 0.0f);
  bool sound = false;
  // Early pulls may resynchronise or give warm-up silence, so up to 20 blocks are tried; the last
  // frame must carry 0.25 on both channels.
  for (int i = 0; i < 20 && !sound; ++i) {
    std::vector<float> block(512 * 2, 0.25f);
    platform::vadWriteFrames(mapping, block.data(), 2, 512);
    if (bridge->pullAudio(out.get(), 2, 512)) sound = out.data[0][511] == 0.25f && out.data[1][511] == 0.25f;
  }
  EXPECT_TRUE(sound);
  // The resynchronisation's rate rule finds no devices at all.
  testsupport::eventually([&] { return log.has(zl::ERROR, "Not found"); });
  EXPECT_TRUE(log.has(zl::ERROR, "Not found", "syncOutputSoundSettings"));
  EXPECT_TRUE(log.has(zl::INFO, "", "updateRingBufferOffset"));
  // Destroying the bridge is what reports the disconnection, so it comes before the check.
  bridge.reset();
  EXPECT_TRUE(callback.disconnected);
  ::shm_unlink(ring.c_str());
}

}  // namespace
