// Dialog behaviour that needs a display: the selector's error box after a failed apply, a real
// drag of a channel row through the window's own mouse dispatch, and the picture browser the global
// settings open. Runs under Xvfb.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../DialogTestKit.h"
#include "../FakeAudioDevices.h"
#include "app/shell/dialogs/AudioDeviceSelectorComponent.h"
#include "app/shell/dialogs/ChannelOrderComponent.h"
#include "app/shell/dialogs/ConfigView.h"
#include "app/shell/dialogs/PictureChooser.h"
#include "app/base/OutsideFiles.h"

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
  static PictureBrowser* shownBrowser() {
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
      if (auto* dialog = dynamic_cast<juce::DialogWindow*>(desktop.getComponent(i)))
        if (auto* browser = dynamic_cast<PictureBrowser*>(dialog->getContentComponent())) return browser;
    return nullptr;
  }
  // Clicks the picture field's "..." button and returns the browser it shows, or null.
  PictureBrowser* openBrowser(ConfigView& view) {
    juce::Button* browse = nullptr;
    for (auto* child : view.imageChooser->getChildren())
      if (auto* button = dynamic_cast<juce::Button*>(child)) browse = button;
    if (browse == nullptr) return nullptr;
    browse->triggerClick();
    return runMessagesUntil([] { return shownBrowser() != nullptr; }) ? shownBrowser() : nullptr;
  }
};

// A folder of pictures named on other systems: a stray 0x80 (a euro sign in Windows-1252), an
// overlong C0 BC, and a long name after the stray byte, which the framework's own listing copied
// past a heap block. The browser offers every name the program can keep, a surrogate's bytes
// (ED A0 80) among them, picks a file under its very bytes, and leaves each other name out with
// one log line.
TEST_F(DialogsXvfbTest, ThePictureBrowserOffersNamesItCanKeepAndTellsEachOneLeftOut) {
  dialogtest::PrivateSettings files;
  namespace fs = std::filesystem;
  const fs::path folder = files.home().path() / "Bilder";
  const std::vector<std::string> kept = {"Sommerfest.png", "Bild \xc3\xbc.png", "logo\xed\xa0\x80.png"};
  const std::vector<std::string> left = {"pic\x80.png", "pic\xc0\xbc.png",
                                         "Rechnung 120\x80 Sommerfest 2019 Logo final.png",
                                         "logo\x80" + std::string(48, 'A') + ".png", "Alt \x80"};
  fs::create_directories(folder / "Archiv");
  fs::create_directories(folder / "Alt \x80");
  for (const auto& name : kept) std::ofstream(folder / name) << "not really a picture";
  for (const auto& name : left) std::ofstream(folder / name) << "not really a picture";
  std::ofstream(folder / ".hidden.png") << "";
  std::ofstream(folder / "notes.txt") << "";

  testsupport::LogCapture log;
  ConfigView view;
  view.setSize(500, 400);
  view.imageChooser->setDefaultBrowseTarget(juce::File(folder.string()));
  PictureBrowser* browser = openBrowser(view);
  ASSERT_NE(browser, nullptr) << "no browser shows";

  std::vector<std::string> offered;
  for (const auto& row : browser->rows()) offered.push_back(row.name.toStdString() + (row.isFolder ? "/" : ""));
  EXPECT_EQ(offered, (std::vector<std::string>{"../", "Archiv/", "Bild \xc3\xbc.png", "logo\xed\xa0\x80.png",
                                               "Sommerfest.png"}));
  int told = 0;
  for (const auto& e : log.events()) {
    if (e.level != zolva::log::WARNING) continue;
    ++told;
    EXPECT_NE(e.message.find("is not listed"), std::string::npos) << e.message;
  }
  EXPECT_EQ(told, int(left.size())) << "one line for each name left out";

  browser->open(3);
  EXPECT_TRUE(runMessagesUntil([] { return shownBrowser() == nullptr; })) << "the browser stays";
  runMessages(100);
  const std::string picked = (folder / kept[2]).string();
  EXPECT_EQ(view.imageChooser->getCurrentFileText().toStdString(), picked);
  EXPECT_EQ(view.imagePath.toStdString(), picked);
  EXPECT_EQ(files.read()->getValue("imagePath").toStdString(), picked);
}

// A picture picked under a home folder named on another system: the browser's place line and the
// field show it under the home ("~/..."), and that is what is stored, a name every later start
// reads back to the same file from any working folder, never the name of a handle that means the
// home only in this run.
TEST_F(DialogsXvfbTest, APicturePickedUnderAHomeNamedOnAnotherSystemIsStoredUnderTheHomesName) {
  dialogtest::PrivateSettings files;
  namespace fs = std::filesystem;
  const fs::path home = files.home().path() / "home \x80 Sommerfest";
  fs::create_directories(home / "Pictures");
  std::ofstream(home / "Pictures" / "pic.png") << "not really a picture";
  // As the program starts: the framework (its fonts) reads HOME too.
  ::setenv("HOME", home.c_str(), 1);
  outside::holdEnvironment();

  ConfigView view;
  view.setSize(500, 400);
  PictureBrowser* browser = openBrowser(view);
  ASSERT_NE(browser, nullptr) << "no browser shows";
  EXPECT_EQ(browser->place.getText(), "~");
  const auto row = [browser](const juce::String& name) {
    for (std::size_t i = 0; i < browser->rows().size(); ++i)
      if (browser->rows()[i].name == name) return int(i);
    return -1;
  };
  ASSERT_GE(row("Pictures"), 0);
  browser->open(row("Pictures"));
  EXPECT_EQ(browser->place.getText(), "~/Pictures");
  ASSERT_GE(row("pic.png"), 0);
  browser->open(row("pic.png"));
  EXPECT_TRUE(runMessagesUntil([] { return shownBrowser() == nullptr; })) << "the browser stays";
  runMessages(100);
  EXPECT_EQ(view.imageChooser->getCurrentFileText(), "~/Pictures/pic.png");
  EXPECT_EQ(view.imagePath, "~/Pictures/pic.png");
  EXPECT_EQ(files.read()->getValue("imagePath"), "~/Pictures/pic.png");
  ::setenv("HOME", files.home().path().c_str(), 1);
}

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
