// The selector bound to the virtual device's ring as the program binds it: the chosen output
// device's name lands in the ring's name field, cut to 64 bytes, cleared for no device. The ring is
// a private one (ZHP_VAD_SHM_NAME).

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../DialogTestKit.h"
#include "../FakeAudioDevices.h"
#include "app/shell/dialogs/AudioDeviceSelectorComponent.h"
#include "vad/SharedMemory.h"

namespace {

using dialogtest::FakeDeviceTraits;
using dialogtest::FakeDeviceType;

// The process id keeps test processes that run at the same time off each other's ring.
const std::string kRingName = "/zhp-selector-ring-" + std::to_string(::getpid());

class SelectorRingTest : public viewtest::ViewTest {
 protected:
  static void SetUpTestSuite() {
    ::setenv(platform::kVadRingNameVariable, kRingName.c_str(), 1);
    // Runs after the variable is set, so that the ring is made under the private name.
    ASSERT_EQ(vad::setUpSharedMemory(), vad::kSetUpOk);
  }
  // A shared memory object outlives its process until it is unlinked, so the suite removes its
  // own.
  static void TearDownTestSuite() { ::shm_unlink(kRingName.c_str()); }

  // Takes the whole field by its size, not as a C string: a full field has no terminating zero,
  // and the zeros after a short name are part of the check.
  std::string field() const {
    const auto* ring = vad::readSharedBufferStruct();
    return std::string(ring->deviceName, sizeof(ring->deviceName));
  }
};

TEST_F(SelectorRingTest, TheChosenDeviceIsNamedInTheRingCutTo64Bytes) {
  const std::string longName(70, 'x');
  juce::AudioDeviceManager manager;
  manager.addAudioDeviceType(
      std::make_unique<FakeDeviceType>("Fake", std::vector<FakeDeviceTraits>{{"A"}, {"Test-Output"}, {longName}}));
  ASSERT_EQ(manager.initialise(0, 16, nullptr, true), juce::String());
  kavet::AudioDeviceSelectorComponent selector(
      manager, 0, 0, 2, 16, false, false, false, false,
      [](const juce::String& name) { vad::writeOutputDeviceName(name.toStdString()); });
  selector.setSize(500, 400);
  auto* panel = dynamic_cast<kavet::AudioDeviceSettingsPanel*>(selector.audioDeviceSettingsComp.get());
  ASSERT_NE(panel, nullptr);
  auto& box = *panel->outputDeviceDropDown;

  // Ids count from 1 in the order of the devices above, so 2 is Test-Output. The synchronous
  // notification has the name written before the field is read.
  box.setSelectedId(2, juce::sendNotificationSync);
  // 11 characters and 53 zeros make up the 64 bytes.
  EXPECT_EQ(field(), std::string("Test-Output") + std::string(64 - 11, '\0'));

  box.setSelectedId(3, juce::sendNotificationSync);
  EXPECT_EQ(field(), std::string(64, 'x')) << "64 bytes, no terminating zero";

  // The field still holds 64 times x from the step before, so this shows that choosing no device
  // clears it to the end.
  box.setSelectedId(-1, juce::sendNotificationSync);
  EXPECT_EQ(field(), std::string(64, '\0'));
}

}  // namespace
