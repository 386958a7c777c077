// The audio system over a real PipeWire graph: run inside tests/support/audio/pw_session.sh, which
// provides the null sink "test_out" ("Test-Output", the default output) and the virtual device.

#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "vad/AudioSystem.h"
#include "vad/VirtualAudioDevice.h"
#include "support/TestSupport.h"
#include "platform/VadRing.h"

using namespace vad::audiosystem;
using testsupport::eventually;

namespace {

// What a shell command prints.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

std::string metadataValue(const std::string& args, const std::string& key) {
  const std::string out = run("pw-metadata " + args + " 0 " + key + " 2>/dev/null");
  const auto at = out.find("value:'");
  if (at == std::string::npos) return {};
  const auto end = out.find('\'', at + 7);
  return out.substr(at + 7, end - at - 7);
}

struct RateEvents {
  std::mutex mutex;
  std::vector<AudioObjectID> ids;
  static OSStatus proc(AudioObjectID id, std::uint32_t count, const Property* addresses, void* data) {
    auto* self = static_cast<RateEvents*>(data);
    std::lock_guard<std::mutex> guard(self->mutex);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (addresses[i] == Property::NominalSampleRate) self->ids.push_back(id);
    }
    return 0;
  }
  bool has(AudioObjectID id) {
    std::lock_guard<std::mutex> guard(mutex);
    for (AudioObjectID i : ids) {
      if (i == id) return true;
    }
    return false;
  }
};

class PipeWireAudioSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("ZHP_AUDIO_SESSION_DIR"), nullptr) << "run inside pw_session.sh";
    system = createPipeWireAudioSystem();
    out = system->audioDeviceForUID("test_out");
    vadDevice = system->audioDeviceForUID(platform::kVadDeviceUID);
    ASSERT_NE(out, kUnknownObject);
    ASSERT_NE(vadDevice, kUnknownObject);
  }
  void TearDown() override {
    // Leave the graph as the session made it.
    run("pw-metadata 0 default.configured.audio.sink -d >/dev/null 2>&1");
    run("pw-metadata -n settings 0 clock.force-rate 0 >/dev/null 2>&1");
  }

  RateEvents events;  // outlives the audio system, whose listeners may call it until it is gone
  std::shared_ptr<AudioSystem> system;
  AudioObjectID out = 0;
  AudioObjectID vadDevice = 0;
};

TEST_F(PipeWireAudioSystemTest, ListsTheOutputDevicesByUidAndName) {
  const auto devices = system->allAudioDevices();
  EXPECT_NE(std::find(devices.begin(), devices.end(), out), devices.end());
  EXPECT_NE(std::find(devices.begin(), devices.end(), vadDevice), devices.end());
  EXPECT_EQ(system->copyObjectName(out), "Test-Output");
  EXPECT_EQ(system->copyDeviceUID(out), "test_out");
  EXPECT_EQ(system->copyObjectName(vadDevice), "Zolva Virtual Device");
  EXPECT_EQ(system->audioDeviceForUID("no_such_device"), kUnknownObject);
  EXPECT_EQ(system->copyObjectName(999999), "");
  EXPECT_TRUE(system->hasProperty(out, Property::NominalSampleRate));
  EXPECT_FALSE(system->hasProperty(999999, Property::NominalSampleRate));
}

// The session manager keeps the default output and takes a value set there a moment after the
// server has answered; while another program binds the metadata, the server passes the session
// manager's changes to that program only. A choice returns as soon as the server has it (the sound
// starts right after one), and reads back all the same: at once when the session manager is resumed,
// and when the other program is done (this program's next decision, or another's after its quit).
TEST_F(PipeWireAudioSystemTest, AChoiceReturnsAtOnceAndReadsBackWhileAnotherProgramBindsTheMetadata) {
  const char* managerPid = std::getenv("ZHP_WIREPLUMBER_PID");
  ASSERT_NE(managerPid, nullptr) << "run inside pw_session.sh";
  const pid_t manager = pid_t(std::atol(managerPid));
  struct Case {
    const char* what;
    std::function<void()> choose;
    std::string configured;
  };
  const std::vector<Case> cases = {
      {"the virtual device chosen", [&] { system->setDefaultOutputDevice(vadDevice); }, platform::kVadDeviceUID},
      {"the choice given back to a device that is away",
       [&] { system->chooseDefaultOutputDevice("headset_away", "test_out"); }, "headset_away"},
  };
  for (const Case& c : cases) {
    // The session manager stopped, so that the choice reaches it first and the other program's
    // binding second, and both wait until it is resumed; resumed whatever happens here, as a
    // stopped session manager would hold up every later test.
    ASSERT_EQ(::kill(manager, SIGSTOP), 0) << c.what;
    std::promise<void> chosen;
    std::thread chooser([&] {
      try {
        c.choose();
      } catch (const StatusError& e) {
        ADD_FAILURE() << c.what << ": " << e.what();
      }
      chosen.set_value();
    });
    // Well inside the time a round trip may take: the choice waits for the server, never for the
    // session manager.
    const bool returned = chosen.get_future().wait_for(std::chrono::seconds(4)) == std::future_status::ready;
    std::thread other([] { run("pw-metadata 0 default.configured.audio.sink >/dev/null 2>&1"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::kill(manager, SIGCONT);
    chooser.join();
    EXPECT_TRUE(returned) << c.what << ": the choice returned while the session manager was stopped";
    EXPECT_EQ(system->defaultOutputChoice(), c.configured) << c.what << ": read at once after the resume";
    other.join();
    EXPECT_EQ(system->defaultOutputChoice(), c.configured) << c.what << ": read once the other program has it";
    EXPECT_EQ(metadataValue("", "default.configured.audio.sink"), "{\"name\":\"" + c.configured + "\"}") << c.what;
  }
}

TEST_F(PipeWireAudioSystemTest, DefaultOutputIsReadAndChosenThroughTheSessionManager) {
  EXPECT_EQ(system->defaultOutputDevice(), out);
  system->setDefaultOutputDevice(vadDevice);
  EXPECT_EQ(metadataValue("", "default.configured.audio.sink"),
            std::string("{\"name\":\"") + platform::kVadDeviceUID + "\"}");
  EXPECT_TRUE(eventually([&] { return system->defaultOutputDevice() == vadDevice; }));

  system->setDefaultOutputDevice(out);
  EXPECT_TRUE(eventually([&] { return system->defaultOutputDevice() == out; }));
  EXPECT_EQ(metadataValue("", "default.configured.audio.sink"), "{\"name\":\"test_out\"}");

  // Giving the choice back to the system: the device the session manager ranks first other than the
  // virtual device, also while the virtual device is the configured default (the session manager
  // would fall back on it, configured before).
  system->setDefaultOutputDevice(vadDevice);
  EXPECT_TRUE(eventually([&] { return system->defaultOutputDevice() == vadDevice; }));
  system->setDefaultOutputDevice(kUnknownObject);
  EXPECT_EQ(metadataValue("", "default.configured.audio.sink"), "{\"name\":\"test_out\"}");
  EXPECT_TRUE(eventually([&] { return metadataValue("", "default.audio.sink") == "{\"name\":\"test_out\"}"; }));

  try {
    system->setDefaultOutputDevice(999999);
    FAIL() << "no error";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.status(), kStatusBadObject);
  }
}

TEST_F(PipeWireAudioSystemTest, RatesFollowTheGraphAndASetForcesItUntilReleased) {
  EXPECT_EQ(system->nominalSampleRate(out), 48000.0);
  EXPECT_EQ(system->nominalSampleRate(vadDevice), 48000.0);
  const auto ranges = system->availableNominalSampleRates(out);
  ASSERT_FALSE(ranges.empty());
  bool offered = false;
  for (const auto& r : ranges) offered = offered || (r.minimum <= 48000.0 && 48000.0 <= r.maximum);
  EXPECT_TRUE(offered);
  EXPECT_EQ(system->propertyDataSize(out, Property::AvailableNominalSampleRates), ranges.size() * sizeof(ValueRange));

  ASSERT_EQ(system->addPropertyListener(vadDevice, Property::NominalSampleRate, &RateEvents::proc, &events), 0);
  EXPECT_NE(system->addPropertyListener(999999, Property::NominalSampleRate, &RateEvents::proc, &events), 0);

  system->setNominalSampleRate(out, 96000);
  EXPECT_EQ(metadataValue("-n settings", "clock.force-rate"), "96000");
  // The virtual device follows the graph: its format is renegotiated at the new rate.
  EXPECT_TRUE(eventually([&] { return system->nominalSampleRate(vadDevice) == 96000.0; }));
  EXPECT_TRUE(eventually([&] { return events.has(vadDevice); }));

  system->releaseNominalSampleRate();
  EXPECT_EQ(metadataValue("-n settings", "clock.force-rate"), "0");

  // A rate forced since by someone else is not ours to clear.
  system->setNominalSampleRate(out, 44100);
  run("pw-metadata -n settings 0 clock.force-rate 88200 >/dev/null 2>&1");
  EXPECT_TRUE(eventually([&] { return system->nominalSampleRate(vadDevice) == 88200.0; }));
  system->releaseNominalSampleRate();
  EXPECT_EQ(metadataValue("-n settings", "clock.force-rate"), "88200");
}

// A choice writes both values the session manager keeps: the configured one alone, already naming
// the device, would change nothing, and an effective default left on another device (the virtual
// device, as the session manager's fallback) would stay there until the graph changes.
TEST_F(PipeWireAudioSystemTest, AChoiceIsWrittenToTheConfiguredAndTheEffectiveDefault) {
  const std::string vadValue = std::string("{\"name\":\"") + platform::kVadDeviceUID + "\"}";
  system->setDefaultOutputDevice(vadDevice);
  EXPECT_EQ(metadataValue("", "default.configured.audio.sink"), vadValue);
  EXPECT_EQ(metadataValue("", "default.audio.sink"), vadValue);

  system->setDefaultOutputDevice(out);
  ASSERT_TRUE(eventually([&] { return metadataValue("", "default.audio.sink") == "{\"name\":\"test_out\"}"; }));
  run("pw-metadata 0 default.audio.sink '" + vadValue + "' Spa:String:JSON >/dev/null 2>&1");
  ASSERT_TRUE(eventually([&] { return metadataValue("", "default.audio.sink") == vadValue; }));
  system->setDefaultOutputDevice(out);
  EXPECT_EQ(metadataValue("", "default.configured.audio.sink"), "{\"name\":\"test_out\"}");
  EXPECT_EQ(metadataValue("", "default.audio.sink"), "{\"name\":\"test_out\"}");
  EXPECT_EQ(system->defaultOutputDevice(), out);
}

// The user's device unplugged while the virtual device was the default: given back, it stays the
// configured choice while the loudspeakers play, and plugged in again it is the default once more.
TEST_F(PipeWireAudioSystemTest, AChosenDeviceThatLeftStaysConfiguredAndPlaysAgainWhenItReturns) {
  const std::string make =
      "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=low_out "
      "node.description=Low-Output media.class=Audio/Sink audio.position=[ FL FR ] priority.session=500 "
      "object.linger=true }' >/dev/null 2>&1";
  const std::string lowValue = "{\"name\":\"low_out\"}";
  run(make);
  ASSERT_TRUE(eventually([&] { return system->audioDeviceForUID("low_out") != kUnknownObject; }));
  system->setDefaultOutputDevice(vadDevice);
  run("pw-cli destroy low_out >/dev/null 2>&1");
  ASSERT_TRUE(eventually([&] { return system->audioDeviceForUID("low_out") == kUnknownObject; }));

  system->chooseDefaultOutputDevice("low_out", "");
  EXPECT_EQ(metadataValue("", "default.configured.audio.sink"), lowValue);
  EXPECT_EQ(metadataValue("", "default.audio.sink"), "{\"name\":\"test_out\"}");
  EXPECT_EQ(system->defaultOutputDevice(), out);
  // What played meanwhile (the headphones away from the start) plays on when it is there, and never
  // the virtual device.
  run("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=mid_out "
      "media.class=Audio/Sink audio.position=[ FL FR ] priority.session=700 object.linger=true }' >/dev/null 2>&1");
  ASSERT_TRUE(eventually([&] { return system->audioDeviceForUID("mid_out") != kUnknownObject; }));
  for (const std::string meanwhile : {"mid_out", platform::kVadDeviceUID}) {
    SCOPED_TRACE(meanwhile);
    system->setDefaultOutputDevice(vadDevice);
    system->chooseDefaultOutputDevice("low_out", meanwhile);
    EXPECT_EQ(metadataValue("", "default.configured.audio.sink"), lowValue);
    EXPECT_EQ(metadataValue("", "default.audio.sink"),
              meanwhile == "mid_out" ? "{\"name\":\"mid_out\"}" : "{\"name\":\"test_out\"}");
  }
  run("pw-cli destroy mid_out >/dev/null 2>&1");

  run(make);
  EXPECT_TRUE(eventually([&] { return metadataValue("", "default.audio.sink") == lowValue; }));
  EXPECT_EQ(system->defaultOutputDevice(), system->audioDeviceForUID("low_out"));
  run("pw-cli destroy low_out >/dev/null 2>&1");
}

// Run on a graph of its own (it ends the session's helper): the virtual device went away before the
// bridge's release (its helper stopped first), so the session manager fell back on the loudspeakers
// while the configured default still names the virtual device. The release writes the configured
// default too: left as it was, the next start of the virtual device would make it the default again,
// and that start would take the session manager's fallback for the user's choice.
TEST_F(PipeWireAudioSystemTest, HelperGoneTheReleaseWritesTheConfiguredDefaultTheSessionManagerFellBackFrom) {
  const char* helper = std::getenv("ZHP_VAD_SINK_PID");
  ASSERT_NE(helper, nullptr) << "run inside pw_session.sh --helper";
  auto bridge = vad::createVAD(48000, 2, 1024, nullptr, system);
  const std::string vadValue = std::string("{\"name\":\"") + platform::kVadDeviceUID + "\"}";
  ASSERT_TRUE(eventually([&] { return metadataValue("", "default.audio.sink") == vadValue; }));
  ASSERT_EQ(metadataValue("", "default.configured.audio.sink"), vadValue);

  ASSERT_EQ(::kill(std::atoi(helper), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return system->audioDeviceForUID(platform::kVadDeviceUID) == kUnknownObject; }));
  ASSERT_TRUE(eventually([&] { return metadataValue("", "default.audio.sink") == "{\"name\":\"test_out\"}"; }));
  ASSERT_EQ(metadataValue("", "default.configured.audio.sink"), vadValue);

  bridge.reset();
  EXPECT_EQ(metadataValue("", "default.configured.audio.sink"), "{\"name\":\"test_out\"}");
  EXPECT_EQ(metadataValue("", "default.audio.sink"), "{\"name\":\"test_out\"}");
}

}  // namespace
