// Dialog behaviour that needs a display: the selector's error box after a failed apply, and a real
// drag of a channel row through the window's own mouse dispatch. Runs under Xvfb.

#include <cstdlib>

#include "../DialogTestKit.h"
#include "../FakeAudioDevices.h"
#include "app/shell/dialogs/AudioDeviceSelectorComponent.h"
#include "app/shell/dialogs/ChannelOrderComponent.h"

namespace {

using dialogtest::FakeDeviceTraits;
using dialogtest::FakeDeviceType;

juce::JUCEApplicationBase* noApplication() { return nullptr; }

class DialogsXvfbTest : public viewtest::XvfbViewTest {
 protected:
  static juce::AlertWindow* shownAlert() {
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
      if (auto* alert = dynamic_cast<juce::AlertWindow*>(desktop.getComponent(i))) return alert;
    return nullptr;
  }
};

TEST_F(DialogsXvfbTest, AFailedApplyShowsAWarningAndTheRingNamesWhatIsOpen) {
  juce::AudioDeviceManager manager;
  auto type = std::make_unique<FakeDeviceType>("Fake", std::vector<FakeDeviceTraits>{{"A"}, {"Broken box"}});
  manager.addAudioDeviceType(std::move(type));
  ASSERT_EQ(manager.initialise(0, 16, nullptr, true), juce::String());
  juce::StringArray written;
  {
    kavet::AudioDeviceSelectorComponent selector(manager, 0, 0, 2, 16, false, false, false, false,
                                                 [&](const juce::String& name) { written.add(name); });
    selector.setSize(500, 400);
    auto* panel = dynamic_cast<kavet::AudioDeviceSettingsPanel*>(selector.audioDeviceSettingsComp.get());
    ASSERT_NE(panel, nullptr);
    panel->outputDeviceDropDown->setSelectedId(2, juce::sendNotificationSync);
    ASSERT_TRUE(runMessagesUntil([] { return shownAlert() != nullptr; })) << "no warning shows";

    auto* alert = shownAlert();
    EXPECT_EQ(alert->getName(), "Error when trying to open audio device!");
    EXPECT_EQ(alert->getAlertType(), juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ(alert->getNumButtons(), 1);
    EXPECT_EQ(written, juce::StringArray({"Broken box", ""})) << "the ring ends naming the device that is open";
    EXPECT_EQ(manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ(panel->outputDeviceDropDown->getSelectedId(), -1);
    alert->exitModalState(0);
  }
  EXPECT_TRUE(runMessagesUntil([] { return shownAlert() == nullptr; })) << "the warning stays";
}

TEST_F(DialogsXvfbTest, DraggingTheLastRowOntoTheFirstPutsItFirst) {
  dialogtest::PrivateSettings files;
  dialogtest::FakeLayoutModel model;
  model.outputSet = juce::AudioChannelSet::create5point1();
  ChannelOrderComponent component(model);
  component.setBounds(200, 200, 200, 200);
  component.addToDesktop(0);
  component.setVisible(true);
  runMessages(100);

  // Row 5 spans y 100..119; row 0 y 0..19. Press, move in steps, release on row 0's upper half.
  sendMouse(component, {50.0f, 110.0f}, {});
  sendMouse(component, {50.0f, 110.0f}, juce::ModifierKeys::leftButtonModifier);
  for (float y = 105.0f; y >= 3.0f; y -= 6.0f) sendMouse(component, {50.0f, y}, juce::ModifierKeys::leftButtonModifier);
  sendMouse(component, {50.0f, 3.0f}, juce::ModifierKeys::leftButtonModifier);
  sendMouse(component, {50.0f, 3.0f}, {});
  runMessages(200);

  juce::StringArray order;
  for (auto* entry : component.itemData.entries) order.add(entry->abbreviation);
  EXPECT_EQ(order, juce::StringArray({"Rs", "L", "R", "C", "Lfe", "Ls"}));
  component.removeFromDesktop();
}

const bool kRegistered = [] {
  juce::JUCEApplicationBase::createInstance = &noApplication;
  return true;
}();

}  // namespace
