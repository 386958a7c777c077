// The audio device selector over a real device manager on a fake device type: which devices and
// types it offers, what choosing one applies and tells the virtual device, channels, buffer sizes
// and hot-plugging. Failing applies show a message box and run in the Xvfb suite.

#include "DialogTestKit.h"
#include "FakeAudioDevices.h"
#include "app/shell/dialogs/AudioDeviceSelectorComponent.h"

namespace {

using dialogtest::FakeDeviceTraits;
using dialogtest::FakeDeviceType;
using kavet::AudioDeviceSelectorComponent;
using kavet::AudioDeviceSettingsPanel;

// The manager is a member and the selectors are locals of each test, so a selector is destroyed
// before the manager it refers to.
class SelectorTest : public viewtest::ViewTest {
 protected:
  // A device manager on one fake type (or more), opened on its first device.
  void startManager(std::vector<FakeDeviceTraits> devices, bool withDirectSound = false) {
    auto type = std::make_unique<FakeDeviceType>("Fake", std::move(devices));
    // The plain pointer is taken before the move. The manager owns the type from then on, so the
    // pointer is good for as long as the manager lives.
    fake = type.get();
    manager.addAudioDeviceType(std::move(type));
    if (withDirectSound)
      manager.addAudioDeviceType(std::make_unique<FakeDeviceType>("DirectSound", std::vector<FakeDeviceTraits>{}));
    // No inputs and up to 16 outputs are asked for, and an empty string means success. A failed
    // ASSERT here leaves this helper, not the calling test.
    ASSERT_EQ(manager.initialise(0, 16, nullptr, true), juce::String());
  }
  std::unique_ptr<AudioDeviceSelectorComponent> open(int maxOutputs = 16) {
    // The 2 and maxOutputs are the fewest and the most output channels that may be active. The
    // callback stands for the virtual device and collects the names it is told, in order.
    auto selector =
        std::make_unique<AudioDeviceSelectorComponent>(manager, 0, 0, 2, maxOutputs, false, false, false, false,
                                                       [this](const juce::String& name) { written.add(name); });
    selector->setSize(500, 400);
    return selector;
  }
  static AudioDeviceSettingsPanel& panel(AudioDeviceSelectorComponent& selector) {
    auto* p = dynamic_cast<AudioDeviceSettingsPanel*>(selector.audioDeviceSettingsComp.get());
    EXPECT_NE(p, nullptr);
    return *p;
  }
  // Text and id are compared together because the id, not the row, says which device or size an
  // item stands for.
  static std::vector<std::pair<juce::String, int>> items(juce::ComboBox& box) {
    std::vector<std::pair<juce::String, int>> list;
    for (int i = 0; i < box.getNumItems(); ++i) list.emplace_back(box.getItemText(i), box.getItemId(i));
    return list;
  }
  juce::String openDevice() {
    auto* device = manager.getCurrentAudioDevice();
    return device == nullptr ? "(none)" : device->getName();
  }

  juce::AudioDeviceManager manager;
  FakeDeviceType* fake = nullptr;
  juce::StringArray written;
};

TEST_F(SelectorTest, LeavesOutTheVirtualDeviceButKeepsTheIdsOfTheFullList) {
  startManager({{"A"}, {"Zolva VAD"}, {"b ZOLVA"}, {"C"}});
  auto selector = open();
  auto& box = *panel(*selector).outputDeviceDropDown;
  // An id is the place in the full list plus one: C is fourth and keeps 4 although it is shown
  // second. Renumbering it to 2 would make the choice point at a hidden device. Both hidden names
  // contain the word in different case.
  const std::vector<std::pair<juce::String, int>> expected{{"A", 1}, {"C", 4}, {"<< none >>", -1}};
  EXPECT_EQ(items(box), expected);
  EXPECT_EQ(box.getSelectedId(), 1) << "the open device is shown";
  EXPECT_EQ(kavet::getNoDeviceString(), "<< none >>");
  EXPECT_EQ(selector->deviceTypeDropDown, nullptr) << "one type: no type box";
  EXPECT_EQ(panel(*selector).sampleRateDropDown, nullptr) << "no sample-rate control";
  EXPECT_TRUE(written.isEmpty()) << "opening the dialog writes nothing";
}

TEST_F(SelectorTest, ChoosingADeviceAppliesItAndNamesItToTheVirtualDevice) {
  startManager({{"A"}, {"Zolva VAD"}, {"C"}});
  auto selector = open();
  auto& box = *panel(*selector).outputDeviceDropDown;
  // Id 3 is C, since the hidden device keeps 2. The synchronous notification runs the selector's
  // handler before the next line.
  box.setSelectedId(3, juce::sendNotificationSync);
  EXPECT_EQ(openDevice(), "C");
  EXPECT_EQ(written, juce::StringArray{"C"});
  EXPECT_TRUE(manager.getAudioDeviceSetup().useDefaultOutputChannels);
  EXPECT_TRUE(panel(*selector).testButton->isEnabled());

  box.setSelectedId(-1, juce::sendNotificationSync);
  EXPECT_EQ(openDevice(), "(none)");
  // Choosing no device is reported too, as an empty name after the earlier "C".
  EXPECT_EQ(written, juce::StringArray({"C", ""}));
  // The manager announces changes asynchronously, so the panel follows once messages have run. The
  // check after it still uses the earlier reference, so the device box has to survive that update.
  runMessages();
  EXPECT_EQ(box.getSelectedId(), -1);
  EXPECT_EQ(panel(*selector).bufferSizeDropDown, nullptr) << "without a device only the device box remains";
  EXPECT_FALSE(panel(*selector).testButton->isEnabled());
}

TEST_F(SelectorTest, DirectSoundTypesAreNotOffered) {
  startManager({{"A"}}, true);
  auto selector = open();
  ASSERT_NE(selector->deviceTypeDropDown, nullptr);
  // The type box exists because the manager holds two types, yet it lists one of them.
  EXPECT_EQ(items(*selector->deviceTypeDropDown), (std::vector<std::pair<juce::String, int>>{{"Fake", 1}}));
  EXPECT_EQ(selector->deviceTypeDropDown->getText(), "Fake");
}

TEST_F(SelectorTest, BufferSizesAreListedAsSamplesAndAppliedAtOnce) {
  startManager({{"A", 2, {64, 256, 1024}}});
  auto selector = open();
  auto& buffers = *panel(*selector).bufferSizeDropDown;
  // The item id is the buffer size itself, so setSelectedId(1024) below picks a size and not a
  // position.
  const std::vector<std::pair<juce::String, int>> expected{
      {"64 samples", 64}, {"256 samples", 256}, {"1024 samples", 1024}};
  EXPECT_EQ(items(buffers), expected);
  EXPECT_EQ(buffers.getSelectedId(), manager.getCurrentAudioDevice()->getCurrentBufferSizeSamples());
  buffers.setSelectedId(1024, juce::sendNotificationSync);
  EXPECT_EQ(manager.getCurrentAudioDevice()->getCurrentBufferSizeSamples(), 1024);
  runMessages();
  EXPECT_EQ(panel(*selector).bufferSizeDropDown->getSelectedId(), 1024);
}

TEST_F(SelectorTest, AStereoDeviceHasNoChannelListAnEightChannelOneTicksItsActiveRows) {
  startManager({{"Stereo", 2}, {"Eight", 8}});
  auto selector = open();
  // With a minimum of two active outputs a stereo device leaves nothing to choose, so no list is
  // made.
  EXPECT_EQ(panel(*selector).outputChanList, nullptr);
  panel(*selector).outputDeviceDropDown->setSelectedId(2, juce::sendNotificationSync);
  runMessages();
  auto* list = panel(*selector).outputChanList.get();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->getNumRows(), 8);
  EXPECT_EQ(list->items[7], "Output 8");
  EXPECT_EQ(list->getRowHeight(), 22);
  // Eight rows would need 176 pixels. Four rows of 22 make 88 and a fifth would pass 100, so the
  // height is 88 plus 2, which is 90.
  EXPECT_EQ(list->getHeight(), 22 * 4 + 2) << "at most 100 pixels of rows";
}

TEST_F(SelectorTest, ChannelFlipsKeepBetweenTheLimits) {
  startManager({{"Eight", 8}});
  auto setup = manager.getAudioDeviceSetup();
  // With the default flag left on, the manager would pick the channels itself and the explicit
  // start with outputs 0 and 1 would be lost.
  setup.useDefaultOutputChannels = false;
  setup.outputChannels.clear();
  setup.outputChannels.setRange(0, 2, true);
  ASSERT_EQ(manager.setAudioDeviceSetup(setup, true), juce::String());
  auto selector = open(4);
  auto* list = panel(*selector).outputChanList.get();
  ASSERT_NE(list, nullptr);
  auto active = [this] {
    std::vector<int> bits;
    const auto channels = manager.getAudioDeviceSetup().outputChannels;
    for (int i = 0; i < 8; ++i)
      if (channels[i]) bits.push_back(i);
    return bits;
  };
  struct Case {
    int row;
    std::vector<int> after;
  };
  // Each case starts from the result before it, with limits 2 and 4. Flipping 0 off would leave
  // one channel, so nothing changes. Flipping 5 on with four active drops the lowest, 0. Flipping
  // 0 on then drops the highest, 5. Row 9 does not exist and changes nothing.
  for (const Case& c : {Case{0, {0, 1}}, Case{2, {0, 1, 2}}, Case{3, {0, 1, 2, 3}}, Case{5, {1, 2, 3, 5}},
                        Case{0, {0, 1, 2, 3}}, Case{3, {0, 1, 2}}, Case{9, {0, 1, 2}}}) {
    list->flipEnablement(c.row);
    runMessages();
    // The list is fetched anew after the messages, so the loop does not depend on the old one
    // outliving the panel's update.
    list = panel(*selector).outputChanList.get();
    EXPECT_EQ(active(), c.after) << "after flipping " << c.row;
    EXPECT_FALSE(manager.getAudioDeviceSetup().useDefaultOutputChannels);
  }
}

TEST_F(SelectorTest, TheBoxesFollowTheDeviceManagerAndHotPlugs) {
  startManager({{"A"}, {"C"}});
  auto selector = open();
  // The device is changed through the manager and not through the box, so the box must follow
  // without reporting a name to the virtual device.
  auto setup = manager.getAudioDeviceSetup();
  setup.outputDeviceName = "C";
  ASSERT_EQ(manager.setAudioDeviceSetup(setup, true), juce::String());
  runMessages();
  EXPECT_EQ(panel(*selector).outputDeviceDropDown->getSelectedId(), 2);

  fake->hotPlug({{"A"}, {"C"}, {"New USB"}});
  runMessages();
  const std::vector<std::pair<juce::String, int>> expected{{"A", 1}, {"C", 2}, {"New USB", 3}, {"<< none >>", -1}};
  EXPECT_EQ(items(*panel(*selector).outputDeviceDropDown), expected);
  EXPECT_TRUE(written.isEmpty()) << "only the user's choice writes the name";
}

TEST_F(SelectorTest, ClosingTheDialogLeavesTheManagerAlone) {
  startManager({{"A"}});
  open().reset();
  // The message is sent after the selector is gone. One still registered as a listener would be
  // called when the messages run.
  manager.sendChangeMessage();
  runMessages();
  EXPECT_EQ(openDevice(), "A");
}

}  // namespace
