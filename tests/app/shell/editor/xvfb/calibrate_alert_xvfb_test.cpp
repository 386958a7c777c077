// "Calibrate" where no calibration tool can be downloaded (no download address for this computer):
// an alert over the editor's window, centred on it, that names the filter loader and offers nothing
// to download. Runs under Xvfb.

#include <cstdlib>

#include "app/calibration/CalibrationTool.h"
#include "support/TestSupport.h"

#include "../EditorFixture.h"

namespace {

juce::JUCEApplicationBase* noApplication() { return nullptr; }

class CalibrateAlertTest : public EditorFixture {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    EditorFixture::SetUp();
    ::setenv("ZHP_CALIBRATION_TOOL", (folder.path() / "absent").c_str(), 1);
    ::unsetenv("ZHP_CALIBRATION_TOOL_URL");
  }
  void TearDown() override {
    ::unsetenv("ZHP_CALIBRATION_TOOL");
    EditorFixture::TearDown();
  }
  testsupport::TempDir folder{"zhp-calibrate-alert"};
};

juce::AlertWindow* shownAlert() {
  auto& desktop = juce::Desktop::getInstance();
  for (int i = 0; i < desktop.getNumComponents(); ++i)
    if (auto* alert = dynamic_cast<juce::AlertWindow*>(desktop.getComponent(i))) return alert;
  return nullptr;
}

// Every text the alert holds: its message (in the label it keeps for screen readers) and buttons.
juce::StringArray texts(juce::Component& component) {
  juce::StringArray found;
  if (auto* label = dynamic_cast<juce::Label*>(&component)) found.add(label->getText());
  if (auto* button = dynamic_cast<juce::Button*>(&component)) found.add("button:" + button->getButtonText());
  for (auto* child : component.getChildren()) found.addArray(texts(*child));
  return found;
}

TEST_F(CalibrateAlertTest, NamesTheLoaderOverTheWindowAndOffersNoDownload) {
  auto& e = makeEditor();
  auto* server = presenter<ServerPresenter>();
  ASSERT_NE(server, nullptr);
  server->appPath = juce::String(calibration::toolPath());
  // The window away from the screen's centre.
  e.setTopLeftPosition(40, 500);
  e.addToDesktop(0);
  e.setVisible(true);
  processortest::pump(200);

  e.processView.slotInfo.calibrateButton.triggerClick();
  ASSERT_TRUE(processortest::pumpUntil([] { return shownAlert() != nullptr; }, 5000)) << "no alert";
  auto* alert = shownAlert();
  EXPECT_EQ(alert->getName().toStdString(), ServerPresenter::kNoToolTitle);
  const auto all = texts(*alert);
  EXPECT_TRUE(all.joinIntoString("\n").contains("build/bin/zhp-filter-load --slot 1 --name Lounge left.wav right.wav"))
      << all.joinIntoString(" | ");
  juce::StringArray buttons;
  for (const auto& text : all)
    if (text.startsWith("button:")) buttons.add(text);
  EXPECT_EQ(buttons.joinIntoString(" ").toStdString(), "button:OK")
      << "a download is offered: " << buttons.joinIntoString(" ");
  const auto centre = e.getScreenBounds().getCentre();
  const auto shown = alert->getScreenBounds().getCentre();
  EXPECT_LE(std::abs(shown.x - centre.x), 1) << shown.toString() << " vs " << centre.toString();
  EXPECT_LE(std::abs(shown.y - centre.y), 1) << shown.toString() << " vs " << centre.toString();

  alert->exitModalState(0);
  processortest::pumpUntil([] { return shownAlert() == nullptr; }, 5000);
  EXPECT_FALSE(server->downloadRunning());
  e.removeFromDesktop();
}

// Without an application instance the framework keeps Xlib's fatal error handler, which ends the
// run on the first X error (a window's properties on a display without a window manager).
const bool kRegistered = [] {
  juce::JUCEApplicationBase::createInstance = &noApplication;
  return true;
}();

}  // namespace
