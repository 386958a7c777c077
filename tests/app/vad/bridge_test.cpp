#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeAudioSystem.h"
#include "RingFixture.h"
#include "support/TestSupport.h"
#include "vad/BridgeState.h"
#include "vad/SharedMemory.h"
#include "vad/VirtualAudioDevice.h"

namespace zl = zolva::log;
using vadtest::AudioObjectID;
using vadtest::FakeAudioSystem;
using vadtest::ValueRange;
using vadtest::Outputs;
using testsupport::eventually;

namespace {

constexpr AudioObjectID kOut = 11;    // the real output device, "Test-Output"
constexpr AudioObjectID kVad = 22;    // the virtual device
constexpr AudioObjectID kOther = 33;  // another output device

class Callback : public vad::ICallback {
 public:
  bool ICallback_Connected(vad::VirtualAudioDevice*, int sampleRate, int numChannels, int blockSize) override {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back("connected " + std::to_string(sampleRate) + " " + std::to_string(numChannels) + " " +
                     std::to_string(blockSize));
    return true;
  }
  void ICallback_volumeOrMuteChanged(float, bool) override {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back("volume");
  }
  void ICallback_Disconnected() override {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back("disconnected");
  }
  void ICallback_sampleRateChanged(int sampleRate) override {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back("rate " + std::to_string(sampleRate));
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> guard(mutex);
    return events;
  }

  std::mutex mutex;
  std::vector<std::string> events;
};

class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One ring for this process, of its own name.
    s_ringName = "/zhp_vad_bridge_test_" + std::to_string(::getpid());
    ::setenv(platform::kVadRingNameVariable, s_ringName.c_str(), 1);
    ASSERT_EQ(vad::setUpSharedMemory(), vad::kSetUpOk);
  }
  static void TearDownTestSuite() { ::shm_unlink(s_ringName.c_str()); }

  void SetUp() override {
    vad::detail::resetProcessState();
    ring = vad::readSharedBufferStruct();
    ASSERT_NE(ring, nullptr);
    vad::writeOutputDeviceName("Test-Output");
    system = std::make_shared<FakeAudioSystem>();
    system->addDevice({kOut, "test_out", "Test-Output"});
    system->addDevice({kVad, platform::kVadDeviceUID, platform::kVadDeviceName});
    system->setDefault(kOut);
  }

  std::unique_ptr<vad::VirtualAudioDevice> connect(int rate = 48000, int channels = 2, int block = 512) {
    return vad::createVAD(rate, channels, block, &callback, system);
  }

  static inline std::string s_ringName;
  platform::VadRing* ring = nullptr;
  std::shared_ptr<FakeAudioSystem> system;
  Callback callback;
};

struct Record {
  zl::LogLevel level;
  std::string function;
  std::string message;
  bool operator==(const Record& o) const { return level == o.level && function == o.function && message == o.message; }
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << r.level << " [" << r.function << "] '" << r.message << "'";
}

std::vector<Record> records(const testsupport::LogCapture& log) {
  std::vector<Record> out;
  for (const auto& e : log.events()) out.push_back({e.level, e.function, e.message});
  return out;
}

// The changes of the default output, in order.
std::vector<std::string> defaultOutputChanges(FakeAudioSystem& system) {
  std::vector<std::string> out;
  for (const auto& change : system.changes()) {
    if (change.find("DefaultOutputDevice") != std::string::npos) out.push_back(change);
  }
  return out;
}

TEST_F(Bridge, ConnectsAndReleasesInOrderWithItsRecords) {
  testsupport::LogCapture log(zl::INFO);
  auto bridge = connect();
  EXPECT_EQ(system->currentDefault(), kVad);
  EXPECT_EQ(vad::detail::vadObjectId(), kVad);
  EXPECT_EQ(ring->reset, 1);
  EXPECT_EQ(callback.get(), (std::vector<std::string>{"connected 48000 2 512"}));
  bridge.reset();
  EXPECT_EQ(system->currentDefault(), kOut);
  EXPECT_EQ(callback.get(), (std::vector<std::string>{"connected 48000 2 512", "disconnected"}));

  const std::vector<Record> expected = {
      {zl::INFO, "VADImpl", ""},
      {zl::INFO, "prepareToPlay", ""},
      {zl::INFO, "setOutputDevice", "newDeviceID:22"},
      {zl::INFO, "syncOutputSoundSettings", ""},
      {zl::INFO, "getSelectedDeviceID", "outputDeviceName: Test-Output"},
      {zl::INFO, "prepareToPlay", "Samplerate changed callback device ID: 22"},
      {zl::INFO, "getSelectedDeviceID", "outputDeviceName: Test-Output"},
      {zl::INFO, "prepareToPlay", "Samplerate changed callback device ID: 11"},
      {zl::INFO, "releaseResources", "release"},
      {zl::INFO, "setOutputDevice", "newDeviceID:11"},
  };
  EXPECT_EQ(records(log), expected);
  EXPECT_EQ(system->changes(),
            (std::vector<std::string>{"setDefaultOutputDevice 22", "addPropertyListener 22", "addPropertyListener 11",
                                      "setDefaultOutputDevice 11", "releaseNominalSampleRate"}));
}

TEST_F(Bridge, DefaultOutputIsGivenBackOnlyWhereItMoved) {
  struct Case {
    const char* name;
    bool vadPresent;
    AudioObjectID initialDefault;
    AudioObjectID defaultBeforeRelease;  // 0: as the connection left it
    std::string outputName;              // the name in the ring
    std::vector<std::string> expectedSets;
    AudioObjectID finalDefault;
  };
  const std::vector<Case> cases = {
      {"no virtual device", false, kOut, 0, "Test-Output", {}, kOut},
      {"already back before release", true, kOut, kOut, "Test-Output", {"setDefaultOutputDevice 22"}, kOut},
      // The session manager had picked the virtual device itself: it is never given back; the
      // default goes to the device the application plays on, or, without one, back to the system.
      {"previous default was the virtual device", true, kVad, 0, "Test-Output", {"setDefaultOutputDevice 11"}, kOut},
      {"previous default was the virtual device, no output device", true, kVad, 0, "", {"setDefaultOutputDevice 0"}, 0},
      {"no default before", true, 0, 0, "Test-Output", {"setDefaultOutputDevice 22", "setDefaultOutputDevice 0"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    vad::writeOutputDeviceName(c.outputName);
    if (!c.vadPresent) {
      system = std::make_shared<FakeAudioSystem>();
      system->addDevice({kOut, "test_out", "Test-Output"});
    }
    system->setDefault(c.initialDefault);
    auto bridge = connect();
    if (c.defaultBeforeRelease != 0) system->setDefault(c.defaultBeforeRelease);
    bridge.reset();
    std::vector<std::string> sets;
    for (const auto& change : system->changes()) {
      if (change.rfind("setDefaultOutputDevice", 0) == 0) sets.push_back(change);
    }
    EXPECT_EQ(sets, c.expectedSets);
    EXPECT_EQ(system->currentDefault(), c.finalDefault);
  }
}

TEST_F(Bridge, DefaultOutputGoesBackToThePreviousDeviceByItsUidNeverToItsOldId) {
  // The loudspeakers leave while the bridge is connected, and another device takes their id; they
  // come back under a new id, or not before the release.
  struct Case {
    const char* name;
    bool returns;
    std::vector<std::string> expectedSets;
    AudioObjectID finalDefault;
  };
  constexpr AudioObjectID kReturned = 33;
  const std::vector<Case> cases = {
      {"back under a new id", true, {"setDefaultOutputDevice 22", "setDefaultOutputDevice 33"}, kReturned},
      // The loudspeakers stay the choice, for their return; the system chooses where the sound goes
      // meanwhile: never the device that holds the old id, never the virtual device.
      {"still away", false, {"setDefaultOutputDevice 22", "chooseDefaultOutputDevice test_out"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto bridge = connect();
    system->removeDevice(kOut);
    system->addDevice({kOut, "placeholder", "Placeholder"});
    if (c.returns) system->addDevice({kReturned, "test_out", "Test-Output"});
    testsupport::LogCapture log(zl::INFO);
    bridge.reset();
    EXPECT_EQ(defaultOutputChanges(*system), c.expectedSets);
    EXPECT_EQ(system->currentDefault(), c.finalDefault);
    EXPECT_FALSE(log.has(zl::ERROR, "Release VAD error: OSStatus 1", "~VADImpl"));
    EXPECT_EQ(callback.get().back(), "disconnected");
  }
}

TEST_F(Bridge, AChosenDeviceAwayAtTheStartIsTheOneGivenBack) {
  // The headphones are the user's choice, unplugged before the start: the system plays on the
  // loudspeakers meanwhile, which are not the choice to give back but play on while it is away.
  struct Case {
    const char* name;
    bool returns;
    std::vector<std::string> expectedSets;
    AudioObjectID finalDefault;
  };
  constexpr AudioObjectID kHeadphones = 44;
  const std::vector<Case> cases = {
      {"still away", false, {"setDefaultOutputDevice 22", "chooseDefaultOutputDevice headphones test_out"}, kOut},
      {"plugged in during the run", true, {"setDefaultOutputDevice 22", "setDefaultOutputDevice 44"}, kHeadphones},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    system->setChoice("headphones");
    auto bridge = connect();
    if (c.returns) system->addDevice({kHeadphones, "headphones", "Headphones"});
    bridge.reset();
    EXPECT_EQ(defaultOutputChanges(*system), c.expectedSets);
    EXPECT_EQ(system->currentDefault(), c.finalDefault);
  }
}

TEST_F(Bridge, FailedConnectionRaisesTheStatusAndLeavesTheDefaultAsItWas) {
  struct Case {
    const char* operation;
    std::vector<std::string> expectedSets;
  };
  const std::vector<Case> cases = {
      {"defaultOutputDevice", {}},
      {"audioDeviceForUID", {}},
      // Fails after the virtual device was made the default: the default is given back first.
      {"allAudioDevices", {"setDefaultOutputDevice 22", "setDefaultOutputDevice 11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    SetUp();
    system->fail(c.operation);
    Callback cb;
    EXPECT_EQ(testsupport::errorText([&] { vad::createVAD(48000, 2, 512, &cb, system); }), "OSStatus 7");
    EXPECT_TRUE(cb.get().empty());
    std::vector<std::string> sets;
    for (const auto& change : system->changes()) {
      if (change.rfind("setDefaultOutputDevice", 0) == 0) sets.push_back(change);
    }
    EXPECT_EQ(sets, c.expectedSets);
    system->clearFailures();
    EXPECT_EQ(system->currentDefault(), kOut);
  }
}

TEST_F(Bridge, ReleaseFailureIsLoggedAndSkipsTheDisconnectNotice) {
  auto bridge = connect();
  system->fail("setDefaultOutputDevice");
  testsupport::LogCapture log(zl::INFO);
  bridge.reset();
  EXPECT_TRUE(log.has(zl::ERROR, "Release VAD error: OSStatus 7", "~VADImpl"));
  EXPECT_EQ(callback.get(), (std::vector<std::string>{"connected 48000 2 512"}));
}

TEST_F(Bridge, RateListenersAreRegisteredOncePerDeviceWhateverTheConnections) {
  for (int i = 0; i < 5; ++i) connect().reset();
  EXPECT_EQ(system->listenerCount(), 2u);
}

// The sample-rate rule, run by the listener of the device whose rate changed.
TEST_F(Bridge, RateRuleKeepsTheVirtualAndRealDevicesInStep) {
  struct Case {
    const char* name;
    double vadRate;
    double outRate;
    std::vector<ValueRange> outRanges;
    AudioObjectID changed;
    std::vector<std::string> expectedSets;
    const char* expectedInfo;
  };
  const std::vector<Case> cases = {
      {"real device to 96 kHz",
       48000,
       96000,
       {{44100, 192000}},
       kOut,
       {"setNominalSampleRate 22 96000"},
       "Sync vad samplerate"},
      {"real device to 384 kHz", 48000, 384000, {{44100, 384000}}, kOut, {}, "Sync vad samplerate"},
      {"virtual device above the real one's ranges",
       192000,
       48000,
       {{44100, 48000}, {88200, 96000}},
       kVad,
       {"setNominalSampleRate 22 96000"},
       "Sync soundcard samplerate"},
      {"virtual device within the real one's ranges",
       192000,
       48000,
       {{44100, 192000}},
       kVad,
       {"setNominalSampleRate 11 192000"},
       "Sync soundcard samplerate"},
      {"equal after truncation", 44100.0, 44100.4, {{44100, 192000}}, kOut, {}, nullptr},
      {"equal after truncation, virtual side", 44100.4, 44100.0, {{44100, 192000}}, kVad, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto bridge = connect(int(c.vadRate));
    system->setRate(kVad, c.vadRate);
    system->setRate(kOut, c.outRate);
    system->setRanges(kOut, c.outRanges);
    system->clearCalls();
    testsupport::LogCapture log(zl::INFO);
    system->fireRateChanged(c.changed);
    std::vector<std::string> sets;
    for (const auto& change : system->changes()) {
      if (change.rfind("setNominalSampleRate", 0) == 0) sets.push_back(change);
    }
    EXPECT_EQ(sets, c.expectedSets);
    EXPECT_TRUE(
        log.has(zl::INFO, "kAudioDevicePropertyNominalSampleRate: " + std::to_string(c.changed), "listener_proc"));
    if (c.expectedInfo) {
      EXPECT_TRUE(log.has(zl::INFO, c.expectedInfo, "syncOutputSoundSettings"));
    }
    EXPECT_EQ(log.count(zl::ERROR, "Not found"), 0);
  }
}

TEST_F(Bridge, RateRuleFailuresEndItWithTheirRecord) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioSystem&)> arrange;
    AudioObjectID changed;
    std::string expectedError;
  };
  const std::vector<Case> cases = {
      {"unmatched device name", [](FakeAudioSystem&) { vad::writeOutputDeviceName("Nothing-Like-It"); }, kOut,
       "Not found"},
      {"no rate property", [](FakeAudioSystem& s) { s.setHas(kOut, false, true); }, kOut,
       "No kAudioDevicePropertyNominalSampleRate property: 11"},
      {"no ranges property", [](FakeAudioSystem& s) { s.setHas(kOut, true, false); }, kOut,
       "No kAudioDevicePropertyAvailableNominalSampleRates property: 11"},
      {"ranges size unreadable", [](FakeAudioSystem& s) { s.fail("propertyDataSize"); }, kVad, "propertySize"},
      {"ranges unreadable", [](FakeAudioSystem& s) { s.fail("availableNominalSampleRates"); }, kVad,
       "samplerateRanges"},
      {"rate cannot be set (virtual side)", [](FakeAudioSystem& s) { s.fail("setNominalSampleRate"); }, kVad,
       "Could not set samplerate"},
      {"rate cannot be set (real side)", [](FakeAudioSystem& s) { s.fail("setNominalSampleRate"); }, kOut,
       "No samplerate for VAD found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto bridge = connect();
    system->setRate(c.changed == kVad ? kVad : kOut, 96000);  // make the rates differ
    c.arrange(*system);
    testsupport::LogCapture log(zl::INFO);
    system->fireRateChanged(c.changed);
    EXPECT_TRUE(log.has(zl::ERROR, c.expectedError, "syncOutputSoundSettings"));
    system->clearFailures();
  }
}

// At the start the output's device is still opening and has not written its name into the ring:
// there is no rate to follow yet, and nothing for the log to call an error.
TEST_F(Bridge, AnOutputNotNamedYetIsNoError) {
  auto bridge = connect();
  system->setRate(kOut, 96000);
  vad::writeOutputDeviceName("");
  system->clearCalls();
  testsupport::LogCapture log(zl::INFO);
  system->fireRateChanged(kOut);
  EXPECT_TRUE(log.has(zl::INFO, "No output device named yet", "syncOutputSoundSettings"));
  for (const auto& e : log.events()) EXPECT_LT(e.level, zl::WARNING) << e.function << ": " << e.message;
  for (const auto& change : system->changes()) EXPECT_NE(change.rfind("setNominalSampleRate", 0), 0u) << change;
}

TEST_F(Bridge, SameNameOnTwoDevicesSelectsTheFirstListed) {
  system = std::make_shared<FakeAudioSystem>();
  system->addDevice({kOther, "other_out", "Test-Output"});
  system->addDevice({kOut, "test_out", "Test-Output"});
  system->addDevice({kVad, platform::kVadDeviceUID, platform::kVadDeviceName});
  system->setDefault(kOut);
  auto bridge = connect();
  system->setRate(kVad, 96000);
  system->clearCalls();
  system->fireRateChanged(kVad);
  EXPECT_EQ(system->changes(), (std::vector<std::string>{"setNominalSampleRate 33 96000"}));
}

TEST_F(Bridge, RealDeviceRateChangeTellsTheProcessorOnce) {
  auto bridge = connect(48000);
  system->setRate(kOut, 96000);
  system->fireRateChanged(kOut);
  system->fireRateChanged(kOut);
  EXPECT_EQ(callback.get(), (std::vector<std::string>{"connected 48000 2 512", "rate 96000"}));
  bridge.reset();
  // Released: the listeners stay, but nobody is told any more.
  system->setRate(kOut, 44100);
  system->fireRateChanged(kOut);
  EXPECT_EQ(callback.get().back(), "disconnected");
}

// The graph changes its rate and quantum under the program: the bridge follows the device's new
// prepare without giving the default output back, and its reader starts over behind the writer at
// the fresh start's distance for the new block.
TEST_F(Bridge, ARestartAtAnotherRateOrBlockKeepsTheDefaultOutputAndPlacesTheReaderAfresh) {
  platform::vadSetActive(ring, true);
  auto bridge = connect(48000, 2, 512);
  Outputs out(2, 2048);
  const auto play = [&](int block, int cycles) {
    for (int i = 0; i < cycles; ++i) {
      platform::vadWriteFrames(ring, nullptr, 2, std::uint32_t(block));
      bridge->pullAudio(out.get(), 2, block);
    }
  };
  play(512, 40);
  system->clearCalls();
  system->setRate(kOut, 96000);
  system->fireRateChanged(kOut);
  struct Step {
    int rate;
    int block;
  };
  std::uint32_t resyncs = bridge->resyncCount();
  for (const Step step : {Step{96000, 512}, Step{48000, 512}, Step{48000, 1024}, Step{48000, 2048}}) {
    SCOPED_TRACE(std::to_string(step.rate) + " " + std::to_string(step.block));
    bridge->restartAt(step.rate, step.block);
    EXPECT_EQ(system->currentDefault(), kVad);
    play(step.block, 30);
    EXPECT_EQ(bridge->resyncCount(), ++resyncs);
    vad::RingReaderCounters counters;
    ASSERT_TRUE(vad::connectedRingCounters(&counters));
    EXPECT_EQ(counters.distance, 2048 + 2 * step.block);
    EXPECT_EQ(callback.get().back(), "connected " + std::to_string(step.rate) + " 2 " + std::to_string(step.block));
  }
  for (const auto& change : system->changes()) EXPECT_EQ(change.rfind("setDefaultOutputDevice", 0), std::string::npos);
  bridge.reset();
  EXPECT_EQ(system->currentDefault(), kOut);
}

// What the reader did to keep up is the program's to see: a DEBUG record each time it resynchronised
// or realigned, with its counters, an INFO summary, and the counters of the connected bridge for
// whoever asks.
TEST_F(Bridge, ReaderCountersAreLoggedWhenItMovesAndReadableWhileConnected) {
  platform::vadSetActive(ring, true);
  testsupport::LogCapture log(zl::DEBUG_LEVEL);
  auto bridge = connect();
  Outputs out(2, 512);
  auto cycle = [&](bool pull) {
    platform::vadWriteFrames(ring, nullptr, 2, 512);
    if (pull) bridge->pullAudio(out.get(), 2, 512);
  };
  for (int i = 0; i < 21; ++i) cycle(true);  // the first pull resynchronises
  for (int i = 0; i < 3; ++i) cycle(false);  // the audio thread misses three cycles
  for (int i = 0; i < 40; ++i) cycle(true);  // and is moved back within a quarter of a second
  vad::RingReaderCounters counters;
  ASSERT_TRUE(vad::connectedRingCounters(&counters));
  EXPECT_EQ(counters.resyncs, 1u);
  EXPECT_EQ(counters.realigns, 1u);
  EXPECT_EQ(counters.lastRealign, 3 * 512);
  EXPECT_EQ(counters.pulls, 61u);
  EXPECT_EQ(counters.framesPlayed, 60u * 512);
  EXPECT_EQ(counters.distance, 2048 + 2 * 512);
  // A loaded machine may leave the test's own cycles late: the late pulls are not the point here.
  const std::string moved = " late pulls, 1 resyncs, 1 realigns (the last by 1536 frames)";
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : log.events()) {
      if (e.level == zl::DEBUG_LEVEL && e.function == "pullAudio" && e.message.rfind("Ring reader: ", 0) == 0 &&
          e.message.find(moved) != std::string::npos)
        return true;
    }
    return false;
  }));
  // The bridge's thread writes the summary just after the record it follows.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : log.events())
      if (e.level == zl::INFO && e.function == "pullAudio" && e.message.rfind("Ring reader, so far: ", 0) == 0)
        return true;
    return false;
  }));
  bridge.reset();
  EXPECT_FALSE(vad::connectedRingCounters(&counters));
}

// The audio thread only reads the ring: the resynchronisation's record and rate rule run on the
// bridge's own thread.
TEST_F(Bridge, AudioThreadNeverCallsTheAudioSystem) {
  platform::vadSetActive(ring, true);
  testsupport::LogCapture log(zl::INFO);
  auto bridge = connect();
  system->clearCalls();
  std::thread::id audioThread;
  pthread_t audioPthread{};
  std::thread audio([&] {
    audioThread = std::this_thread::get_id();
    audioPthread = ::pthread_self();
    Outputs out(2, 512);
    // The first pull resynchronises (reset); the writer stands still, so the drift check fires
    // again later.
    for (int i = 0; i < 40; ++i) {
      platform::vadWriteFrames(ring, nullptr, 2, 512);
      bridge->pullAudio(out.get(), 2, 512);
    }
  });
  audio.join();
  ASSERT_TRUE(eventually([&] { return log.has(zl::INFO, "", "updateRingBufferOffset"); }));
  ASSERT_TRUE(eventually([&] { return !system->calls().empty(); }));
  bridge.reset();
  for (const auto& call : system->calls()) EXPECT_NE(call.thread, audioThread) << call.what;
  for (const auto& e : log.events()) EXPECT_FALSE(::pthread_equal(e.thread, audioPthread)) << e.message;
}

}  // namespace
