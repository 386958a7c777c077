// The global settings view: the entries it writes at once, its value fields' rules, its layout.

#include <filesystem>
#include <fstream>

#include "DialogTestKit.h"
#include "app/shell/dialogs/ConfigView.h"

namespace {

using R = juce::Rectangle<int>;

// The view is given no model and works on the settings file directly. The checks read that file
// through a fresh object each time, so they see what was really saved and not what the view holds
// in memory.
class ConfigViewTest : public viewtest::ViewTest {
 protected:
  std::unique_ptr<ConfigView> open() {
    auto view = std::make_unique<ConfigView>();
    view->setSize(500, 400);
    return view;
  }
  // Types into a value field as the user would: the edit ends with a notification.
  static void type(juce::Label& field, const juce::String& text) { field.setText(text, juce::sendNotificationSync); }
  static void choose(juce::ComboBox& box, const juce::String& channel) {
    // Items are found by their text. An unknown name selects nothing and leaves the box as it was.
    for (int i = 0; i < box.getNumItems(); ++i)
      if (box.getItemText(i) == channel) box.setSelectedId(box.getItemId(i), juce::sendNotificationSync);
  }
  // The fallback text tells a missing key from one stored with an empty value.
  juce::String stored(const char* key) const { return files.read()->getValue(key, "(absent)"); }
  // Gives null when the stored text is no XML, which includes the text for a missing key.
  std::unique_ptr<juce::XmlElement> storedXml(const char* key) const { return juce::XmlDocument::parse(stored(key)); }

  dialogtest::PrivateSettings files;
};

TEST_F(ConfigViewTest, OpeningOnAnEmptyFileWritesEveryDefaultButScaling) {
  EXPECT_FALSE(files.file().exists());
  auto view = open();
  auto settings = files.read();
  EXPECT_EQ(settings->getValue("lfeAdd10dbGain"), "0");
  EXPECT_EQ(settings->getValue("bypassWhenRender"), "1");
  EXPECT_EQ(settings->getValue("allowCustomName"), "0");
  EXPECT_EQ(settings->getValue("restAPI"), "0");
  // The key is checked first because getValue returns an empty string for a missing key as well.
  EXPECT_TRUE(settings->containsKey("imagePath"));
  EXPECT_EQ(settings->getValue("imagePath"), "");
  EXPECT_FALSE(settings->containsKey("disableScaling"));
  auto gain = storedXml("channelGain");
  ASSERT_NE(gain, nullptr);
  EXPECT_EQ(gain->getTagName(), "GAIN");
  EXPECT_EQ(gain->getNumAttributes(), 0);
  EXPECT_EQ(storedXml("channelDelay")->getTagName(), "DELAY");
  EXPECT_EQ(stored("channelGain"), "<GAIN/>") << "the settings file keeps an XML value as one line";
  EXPECT_EQ(view->footer.getText(), "Zolva Harth Processor needs to be restarted for changes to take effect.");
}

TEST_F(ConfigViewTest, LaysOutOneColumnOfRowsAndTheFooter) {
  auto view = open();
  // Controls start at x 174 and end at 475. Rows are 28 high with a gap of 10, so they begin every
  // 38 pixels from 20. A channel row shares the same width: 153 for the box, 4 between and 144 for
  // the field make 301.
  EXPECT_EQ(view->restPortField.getBounds(), R(174, 20, 301, 28));
  EXPECT_EQ(view->gainChannelBox.getBounds(), R(174, 58, 153, 28));
  EXPECT_EQ(view->gainValueField.getBounds(), R(331, 58, 144, 28));
  EXPECT_EQ(view->delayChannelBox.getBounds(), R(174, 96, 153, 28));
  EXPECT_EQ(view->delayValueField.getBounds(), R(331, 96, 144, 28));
  const std::vector<juce::Component*> rows{&view->lfeToggle,         &view->bypassToggle,  &view->customNameToggle,
                                           view->imageChooser.get(), &view->scalingToggle, &view->helpLink};
  // These rows follow the first three: k = 0 begins at 20 + 114 = 134 and k = 5 at 324, ending at
  // 352, above the footer at 372.
  for (size_t k = 0; k < rows.size(); ++k)
    EXPECT_EQ(rows[k]->getBounds(), R(174, 20 + 38 * (3 + int(k)), 301, 28)) << k;
  EXPECT_EQ(view->footer.getBounds(), R(0, 372, 500, 28));
  EXPECT_LT(view->restPortLabel.getRight(), 175) << "labels sit left of their control";

  view->setSize(500, 150);  // rows shrink to what is left above the footer
  // The footer takes 28 of the 150 pixels and begins at 122, so the row at 96 keeps 26. The next
  // would begin at 134 and gets no height.
  EXPECT_EQ(view->delayChannelBox.getBounds(), R(174, 96, 153, 26));
  EXPECT_EQ(view->lfeToggle.getHeight(), 0);
}

TEST_F(ConfigViewTest, ChannelBoxesListTheGroupTableByNamesWithoutBlanks) {
  auto view = open();
  ASSERT_EQ(view->gainChannelBox.getNumItems(), 34);
  EXPECT_EQ(view->gainChannelBox.getItemText(0), "Left");
  EXPECT_EQ(view->gainChannelBox.getItemText(4), "LeftSurround");
  EXPECT_EQ(view->gainChannelBox.getItemText(32), "BottomRearCentre");
  EXPECT_EQ(view->gainChannelBox.getItemText(33), "BottomRearRight");
  EXPECT_EQ(view->delayChannelBox.getItemId(33), 34);
  // Entry 0 is blank so that an item's id is also its index in the names: ids 1 to 34 need 35
  // entries. A selected id of 0 means that no channel is chosen.
  EXPECT_EQ(view->channelNames.size(), 35u);
  EXPECT_EQ(view->channelNames[0], "");
  EXPECT_EQ(view->gainChannelBox.getSelectedId(), 0);
}

TEST_F(ConfigViewTest, GainsAreOffsetsAtOrBelowZeroKeptAsTyped) {
  auto view = open();
  type(view->gainValueField, "-1");
  EXPECT_EQ(storedXml("channelGain")->getNumAttributes(), 0) << "no channel chosen: nothing changes";

  choose(view->gainChannelBox, "Left");
  struct Case {
    const char* typed;
    const char* attribute;  // stored afterwards, "" when absent
    const char* field;      // shown afterwards
  };
  // The cases build on each other. After -3.5 is stored, 2 and abc are refused and the field goes
  // back to the stored number, written with six decimals. An empty text removes the attribute, so
  // the refused 5 at the end finds nothing to go back to and leaves the field blank.
  for (const Case& c : {Case{"-3.5", "-3.5", "-3.5"}, Case{"2", "-3.5", "-3.500000"}, Case{"abc", "-3.5", "-3.500000"},
                        Case{"0", "0", "0"}, Case{"--4", "--4", "--4"}, Case{"-1-2", "-1-2", "-1-2"}, Case{"", "", ""},
                        Case{"5", "", ""}}) {
    type(view->gainValueField, c.typed);
    auto gain = storedXml("channelGain");
    ASSERT_NE(gain, nullptr);
    EXPECT_EQ(gain->getStringAttribute("Left"), c.attribute) << "typed '" << c.typed << "'";
    // An empty attribute and a missing one read the same, so this check makes sure that clearing
    // the field removes it.
    EXPECT_EQ(gain->hasAttribute("Left"), juce::String(c.attribute).isNotEmpty()) << c.typed;
    EXPECT_EQ(view->gainValueField.getText(), c.field) << c.typed;
  }
  type(view->gainValueField, "-6");
  // Changing the channel loads that channel's own value: blank for Right, which has none, and then
  // the text typed for Left, without added decimals.
  choose(view->gainChannelBox, "Right");
  EXPECT_EQ(view->gainValueField.getText(), "");
  choose(view->gainChannelBox, "Left");
  EXPECT_EQ(view->gainValueField.getText(), "-6");
}

TEST_F(ConfigViewTest, DelaysAreAtOrAboveZero) {
  auto view = open();
  choose(view->delayChannelBox, "LFE");
  type(view->delayValueField, "0");
  EXPECT_EQ(storedXml("channelDelay")->getStringAttribute("LFE"), "0");
  // Zero is the lowest delay allowed, so -1 is refused, the stored 0 stays and the field shows it
  // with six decimals.
  type(view->delayValueField, "-1");
  EXPECT_EQ(storedXml("channelDelay")->getStringAttribute("LFE"), "0");
  EXPECT_EQ(view->delayValueField.getText(), "0.000000");
  type(view->delayValueField, "12.25");
  EXPECT_EQ(storedXml("channelDelay")->getStringAttribute("LFE"), "12.25");
  EXPECT_EQ(storedXml("channelGain")->getNumAttributes(), 0) << "the gain table is another";
}

TEST_F(ConfigViewTest, StoredTablesAreReadAndUnparsableOnesKeptUntilEdited) {
  // Both tables are written before the view opens, because it reads them at that point.
  files.set("channelGain", "<GAIN Left=\"-2\" Centre=\"-1.5\"/>");
  files.set("channelDelay", "<DELAY unclosed");
  // The capture must exist before the view opens, since the warning is logged while the tables are
  // read.
  testsupport::LogCapture logs;
  auto view = open();
  EXPECT_EQ(storedXml("channelGain")->getStringAttribute("Centre"), "-1.5");
  EXPECT_EQ(stored("channelDelay"), "<DELAY unclosed") << "not thrown away unseen";
  EXPECT_EQ(logs.count(zolva::log::WARNING,
                       "Setting 'channelDelay' is no XML document and is kept until edited: <DELAY unclosed"),
            1);
  choose(view->gainChannelBox, "Centre");
  EXPECT_EQ(view->gainValueField.getText(), "-1.5");

  choose(view->delayChannelBox, "Left");
  // The first edit replaces the unreadable text with a new DELAY document that holds the typed
  // value.
  type(view->delayValueField, "3");
  auto delay = storedXml("channelDelay");
  ASSERT_NE(delay, nullptr);
  EXPECT_EQ(delay->getTagName(), "DELAY");
  EXPECT_EQ(delay->getStringAttribute("Left"), "3");
}

TEST_F(ConfigViewTest, RestPortTakesDigitsUpTo65535) {
  files.set("restAPI", 8000);
  auto view = open();
  EXPECT_EQ(view->restPortField.getText(), "8000");
  struct Case {
    const char* typed;
    const char* stored;
    const char* field;
  };
  // Each case starts from the port stored before it. 80a and -1 hold a character that is no digit,
  // 65536 is one too high, and 99999999999 does not even fit a 32-bit number; each leaves the last
  // good port. Clearing the field stores an empty text, and after that a refused x falls back to
  // 0.
  for (const Case& c : {Case{"8080", "8080", "8080"}, Case{"80a", "8080", "8080"}, Case{"65535", "65535", "65535"},
                        Case{"65536", "65535", "65535"}, Case{"99999999999", "65535", "65535"},
                        Case{"-1", "65535", "65535"}, Case{"", "", ""}, Case{"x", "0", "0"}}) {
    type(view->restPortField, c.typed);
    EXPECT_EQ(stored("restAPI"), c.stored) << "typed '" << c.typed << "'";
    EXPECT_EQ(view->restPortField.getText(), c.field) << c.typed;
  }
}

TEST_F(ConfigViewTest, TogglesWriteTheirKeyOnClick) {
  // The value differs from the default of 1, so a toggle that is off shows that the file was read.
  files.set("bypassWhenRender", false);
  auto view = open();
  EXPECT_FALSE(view->bypassToggle.getToggleState());
  struct Case {
    juce::ToggleButton& toggle;
    const char* key;
  };
  for (const Case& c : {Case{view->lfeToggle, "lfeAdd10dbGain"}, Case{view->customNameToggle, "allowCustomName"},
                        Case{view->bypassToggle, "bypassWhenRender"}, Case{view->scalingToggle, "disableScaling"}}) {
    const bool before = c.toggle.getToggleState();
    // The click is delivered through the message queue, so the key is written once messages have
    // run.
    c.toggle.triggerClick();
    runMessages();
    // The old state is the fallback, so a key that was never written reads as unchanged and fails
    // the check. This matters for disableScaling, which opening the view leaves out.
    EXPECT_EQ(files.read()->getBoolValue(c.key, before), !before) << c.key;
  }
}

TEST_F(ConfigViewTest, ThePictureChooserStoresTheChosenPath) {
  const juce::File picture = juce::File(files.home().file("picture.png"));
  picture.replaceWithText("not really a picture");
  files.set("imagePath", picture.getFullPathName());
  auto view = open();
  EXPECT_EQ(view->imageChooser->getCurrentFile(), picture);
  // The member is emptied so that the next check can see the late notification fill it again.
  view->imagePath.clear();
  runMessages(200);
  EXPECT_EQ(view->imagePath, picture.getFullPathName()) << "the asynchronous notification takes it again";
  EXPECT_EQ(stored("imagePath"), picture.getFullPathName());

  const juce::File other = juce::File(files.home().file("other.png"));
  // This file was never created, so a path is stored without the picture having to exist. The
  // false keeps it out of the chooser's list of recent files.
  view->imageChooser->setCurrentFile(other, false, juce::sendNotificationSync);
  EXPECT_EQ(stored("imagePath"), other.getFullPathName());
  EXPECT_EQ(view->imagePath, other.getFullPathName());
}

// A relative picture path written by hand is read against the working folder, as the device icon
// reads it (not against the settings folder), and opening the dialog leaves the stored text as it
// was.
TEST_F(ConfigViewTest, ARelativePictureIsTheFileTheDeviceIconReadsAndOpeningKeepsItsText) {
  const testsupport::TempDir work("config-view-work");
  std::ofstream(work.file("pic.png")) << "the working folder's";
  files.set("imagePath", "pic.png");
  // Two files share the name, one in the working folder and one beside the settings file, so the
  // path the chooser ends up with shows which folder was used.
  files.file().getSiblingFile("pic.png").replaceWithText("the settings folder's");
  const std::filesystem::path before = std::filesystem::current_path();
  // The working folder belongs to the whole process, so the old one is saved before this and set
  // again after the view has closed; later tests would otherwise run in a folder that is deleted.
  std::filesystem::current_path(work.path());
  {
    auto view = open();
    runMessages(200);
    EXPECT_EQ(view->imageChooser->getCurrentFileText().toStdString(), work.file("pic.png"));
    EXPECT_EQ(stored("imagePath"), "pic.png");
  }
  std::filesystem::current_path(before);
}

// A Linux file name may hold bytes that are no UTF-8 character (ED A0 80, a surrogate), which the
// framework's writer stores as a reference: the picture chosen, and the port edited after it in the
// same dialog, are both there when the dialog opens again after a restart, without a warning.
TEST_F(ConfigViewTest, APictureWhoseNameHoldsASurrogateAndAPortEditAfterItAreKeptAcrossARestart) {
  // The escape for the last byte ends at the dot, which is no hex digit, so the extension stays
  // intact.
  std::ofstream(files.home().file("logo\xed\xa0\x80.png")) << "not really a picture";
  // The name as the framework's file chooser makes it, from the folder's entries.
  const juce::Array<juce::File> found =
      juce::File(files.home().path().string()).findChildFiles(juce::File::findFiles, false, "logo*.png");
  ASSERT_EQ(found.size(), 1);
  const juce::File picture = found[0];
  // Makes sure the framework hands the three bytes back unchanged; otherwise the checks below
  // would be about another name.
  EXPECT_EQ(picture.getFileName().toStdString(), "logo\xed\xa0\x80.png");
  testsupport::LogCapture capture;
  {
    auto view = open();
    view->imageChooser->setCurrentFile(picture, false, juce::sendNotificationSync);
    // The port is edited second because saving it writes the settings again, and the picture's
    // entry has to survive that.
    type(view->restPortField, "8123");
    runMessages();
  }
  EXPECT_EQ(stored("imagePath").toStdString(), picture.getFullPathName().toStdString());
  EXPECT_EQ(stored("restAPI"), "8123");
  // The first view is closed by now, so this one has just the file to go by, as after a restart.
  auto reopened = open();
  runMessages(200);
  EXPECT_EQ(reopened->imageChooser->getCurrentFile(), picture);
  EXPECT_EQ(reopened->restPortField.getText(), "8123");
  EXPECT_EQ(files.file().getSiblingFile(files.file().getFileName() + ".corrupt").exists(), false);
  // Messages below warning level are allowed; a warning or anything above it fails and prints its
  // text.
  for (const auto& e : capture.events()) EXPECT_LT(e.level, zolva::log::WARNING) << e.message;
}

}  // namespace
