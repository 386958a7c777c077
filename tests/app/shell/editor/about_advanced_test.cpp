// The About and Advanced Settings contents and the menu's items.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "EditorFixture.h"
#include "app/base/Settings.h"
#include "app/shell/dialogs/AboutViewComponent.h"
#include "app/calibration/CalibrationTool.h"
#include "support/TestSupport.h"

namespace {

using Rect = juce::Rectangle<int>;

TEST_F(EditorFixture, AboutLaysOutAtItsDialogSize) {
  AboutViewComponent about("0.0.0.0", "uuid-1");
  // Beside the 128 pixel logo and its margins, 650 - 148 = 502 pixels remain, split into 167 for
  // the captions and 335 for the values.
  about.setBounds(0, 0, 650, 450);
  EXPECT_TRUE(about.hasLogotype);
  EXPECT_EQ(about.logotype.getBounds(), Rect(10, 0, 128, 128));
  EXPECT_EQ(about.versionCaption.getBounds(), Rect(148, 0, 167, 15));
  EXPECT_EQ(about.versionValue.getBounds(), Rect(315, 0, 335, 15));
  EXPECT_EQ(about.uuidCaption.getBounds(), Rect(148, 15, 167, 15));
  // The address row is as high as the others: its text is whole.
  EXPECT_EQ(about.addressCaption.getBounds(), Rect(148, 30, 167, 15));
  EXPECT_EQ(about.addressValue.getBounds(), Rect(315, 30, 335, 15));
  // The three rows end at 45 and the tabs start 10 below, keeping 10 pixels free at the right (148
  // + 492 = 640) and at the bottom (55 + 385 = 440).
  EXPECT_EQ(about.tabs.getBounds(), Rect(148, 55, 492, 385));
  EXPECT_EQ(about.addressValue.getText(), "0.0.0.0");
  EXPECT_EQ(about.uuidValue.getText(), "uuid-1");
  EXPECT_EQ(about.versionCaption.getText(), "Plugin version");
  ASSERT_EQ(about.tabs.getNumTabs(), 2);
  EXPECT_EQ(about.tabs.getTabNames(), juce::StringArray({"Licenses", "EULA"}));
  EXPECT_TRUE(about.eulaText.editor.getText().isNotEmpty());
  EXPECT_TRUE(about.eulaText.editor.isReadOnly());
  // An unknown resource shows an empty text.
  TextResourceDisplayComponent missing("no_such_resource_txt");
  EXPECT_TRUE(missing.editor.getText().isEmpty());
}

TEST_F(EditorFixture, AdvancedShowsTheEditorsOwnSlidersAndLaysThemOut) {
  auto& e = makeEditor();
  {
    // The inner scope destroys the panel while the editor lives on, so what happens to the
    // borrowed sliders can be checked afterwards.
    AdvancedViewComponent advanced(&e.getProcessor(), e.gainOffsetSliders);
    advanced.setBounds(0, 0, 500, 400);
    ASSERT_EQ(advanced.sliders.size(), 8u);
    // A = 475, L = 175, S = 300, c = 37.
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(advanced.sliders[size_t(i)].get(), e.gainOffsetSliders[size_t(i)].get());
      // 300 / 8 is 37.5, cut to 37, so the last slider ends at 175 + 296 = 471, just short of the
      // column's edge at 475.
      EXPECT_EQ(advanced.sliders[size_t(i)]->getBounds(), Rect(175 + 37 * i, 10, 37, 100));
      EXPECT_EQ(advanced.sliderLabels[size_t(i)]->getText(), "Slot " + juce::String(i + 1));
    }
    ASSERT_NE(advanced.channelOrder, nullptr);
    EXPECT_EQ(advanced.channelOrder->getBounds(), Rect(175, 150, 300, 200));
    EXPECT_EQ(advanced.resetButton.getBounds(), Rect(350, 360, 125, 25));
    // The link starts 10 below the reset button, which leaves 5 pixels before the panel ends at
    // 400.
    EXPECT_EQ(advanced.helpLink.getBounds(), Rect(175, 395, 300, 5));
    // "showCustomChannelOrder" is off by default: only the sliders and the help link show.
    EXPECT_FALSE(advanced.channelOrder->isVisible());
    EXPECT_FALSE(advanced.resetButton.isVisible());

    // A slider moved here moves the host parameter at once.
    advanced.sliders[2]->setValue(3.0, juce::sendNotificationSync);
    EXPECT_NEAR(processortest::hostValue(*processor, PluginProcessor::m_paramGainOffsets[2]), 3.0f, 0.05f);
  }
  // Closed: the sliders stay the editor's, still attached.
  EXPECT_EQ(e.gainOffsetSliders[2]->getParentComponent(), nullptr);
  // Now the other direction, from host to slider. The value differs from the 3 set above, so a
  // slider that lost its attachment would still show the old one.
  processortest::setHost(*processor, PluginProcessor::m_paramGainOffsets[2], -2.0f);
  // The slider follows through the message loop, hence the wait. A timeout is not checked here;
  // the expectation below then fails and prints the value.
  processortest::pumpUntil([&] { return std::abs(e.gainOffsetSliders[2]->getValue() + 2.0) < 0.05; });
  EXPECT_NEAR(e.gainOffsetSliders[2]->getValue(), -2.0, 0.05);
}

TEST_F(EditorFixture, LogOutLeavesNoPasswordInTheLoginPanel) {
  auto& e = makeEditor();
  e.loginView.emailField.setText("ada@example.org");
  e.loginView.passwordField.setText("correct horse");
  editor::logOutReloadData(*processor);
  // Only the password is cleared; the address stays, so the user need not type it again.
  EXPECT_EQ(e.loginView.passwordField.getText(), "");
  EXPECT_EQ(e.loginView.emailField.getText(), "ada@example.org");
  EXPECT_TRUE(e.loginView.isVisible());
}

TEST(BurgerMenu, ItemsInMenuOrderWithTheirIds) {
  std::vector<int> ids;
  for (const auto& item : editor::menuItems()) ids.push_back(item.id);
  // Ids do not follow the menu order (3 comes before 2, and 16 between 7 and 8), so the sequence
  // is compared whole. The id 0 recurs, so it cannot identify an entry.
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 2, 0, 4, 7, 16, 8, 0, 9, 10, 11, 12, 13, 0, 5, 0, 15, 14}));
  for (int id = 9; id <= 13; ++id) {
    const juce::URL url(editor::helpAddress(id));
    // The top-level domain "invalid" is reserved and never resolves, so these addresses cannot
    // lead to a real site.
    EXPECT_TRUE(url.getDomain().endsWith(".invalid")) << id;
  }
  for (const auto& address :
       {editor::accountAddress(), editor::advancedHelpAddress(), editor::globalSettingsHelpAddress()})
    EXPECT_TRUE(juce::URL(address).getDomain().endsWith(".invalid")) << address;
}

// The sound settings item starts the first volume control found on PATH, directly; with none it
// says in the log what to install, and without a PulseAudio server to talk to, what to start.
TEST(BurgerMenu, SoundSettingsStartTheVolumeControlOrSayWhatIsMissing) {
  testsupport::TempDir dir("sound-settings");
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // Null means the variable was unset, which must be restored differently from an empty value. The
  // text is copied because changing the environment can invalidate the pointer.
  const char* savedServer = std::getenv("PULSE_SERVER");
  const std::string savedPulse = savedServer != nullptr ? savedServer : "";
  const std::string record = (dir.path() / "started").string();
  const std::string qt = (dir.path() / "pavucontrol-qt").string();
  std::ofstream(qt) << "#!/bin/sh\necho \"$0 $#\" > '" << record << "'\n";
  ::chmod(qt.c_str(), 0755);
  // Only the Qt variant is put on PATH, so the search has to get past this first candidate.
  ASSERT_EQ(editor::soundSettingsPrograms().front(), "pavucontrol");
  // A server's socket that takes connections, and a path where none listens.
  const std::string server = (dir.path() / "native").string();
  // Close-on-exec keeps the started program from inheriting the listening socket.
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, server.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing here ever accepts: a connection to a listening Unix socket succeeds as soon as it fits
  // in the queue.
  ASSERT_EQ(::listen(listening, 4), 0);

  struct Case {
    const char* what;
    bool installed;
    std::string pulse;
    std::vector<zolva::log::LogLevel> said;
  };
  // The order matters: the last case deletes the script, and nothing puts it back. Its server can
  // be reached, so the missing program is the only thing left to report.
  const Case cases[] = {
      {"only the Qt volume control", true, "unix:" + server, {}},
      {"no PulseAudio server", true, (dir.path() / "gone").string(), {zolva::log::WARNING}},
      {"none", false, server, {zolva::log::ERROR}},
  };
  for (const Case& c : cases) {
    if (!c.installed) std::remove(qt.c_str());
    // Removes the previous case's record, which would otherwise pass for a new start.
    std::remove(record.c_str());
    ::setenv("PATH", dir.path().c_str(), 1);
    ::setenv("PULSE_SERVER", c.pulse.c_str(), 1);
    testsupport::LogCapture log{zolva::log::INFO};
    const bool started = editor::openSoundSettings();
    ::setenv("PATH", saved.c_str(), 1);
    // The environment is put back before any check, because a failing ASSERT leaves the test at
    // once.
    if (savedServer != nullptr) {
      ::setenv("PULSE_SERVER", savedPulse.c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
    // A missing server only brings a warning; the program is started all the same.
    EXPECT_EQ(started, c.installed) << c.what;
    if (c.installed) {
      // The program runs on its own, so its record may appear late. The 0 shows that it was given
      // no arguments.
      EXPECT_TRUE(testsupport::eventually([&] { return testsupport::readText(record) == qt + " 0\n"; })) << c.what;
    }
    // Must stop the test on a mismatch, since the lines below index into the events.
    ASSERT_EQ(log.events().size(), c.said.size()) << c.what;
    for (std::size_t i = 0; i < c.said.size(); ++i) EXPECT_EQ(log.events()[i].level, c.said[i]) << c.what;
    if (!c.installed) {
      EXPECT_NE(log.events()[0].message.find("install pavucontrol"), std::string::npos) << log.events()[0].message;
    } else if (!c.said.empty()) {
      EXPECT_NE(log.events()[0].message.find("pipewire-pulse"), std::string::npos) << log.events()[0].message;
    }
  }
  ::close(listening);
  calibration::reapFinished();
}

}  // namespace
