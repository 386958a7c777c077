// The pace at which JUCE paints the program's windows: a window's paint timer runs for as long as
// the window exists, so its rate is what an idle window costs. Runs under Xvfb, whose display names
// no refresh rate (JUCE then paints a hundred times a second).

#include <vector>

#include "../../views/ViewTestKit.h"
#include "app/shell/RepaintPace.h"

namespace {

juce::JUCEApplicationBase* noApplication() { return nullptr; }

TEST(RepaintPace, NeverFasterThanThePaceAndNeverFasterThanTheDisplay) {
  struct Case {
    std::optional<double> display;
    double paced;
  };
  for (const Case& c :
       {Case{std::nullopt, shell::kRepaintPaceHz}, Case{0.0, shell::kRepaintPaceHz}, Case{-1.0, shell::kRepaintPaceHz},
        Case{60.0, shell::kRepaintPaceHz}, Case{144.0, shell::kRepaintPaceHz}, Case{24.0, 24.0},
        Case{shell::kRepaintPaceHz, shell::kRepaintPaceHz}}) {
    SCOPED_TRACE(c.display.value_or(-99.0));
    EXPECT_EQ(shell::repaintPaceFor(c.display), c.paced);
  }
}

class RepaintPaceXvfbTest : public viewtest::XvfbViewTest {};

TEST_F(RepaintPaceXvfbTest, AWindowMadeAfterPacingPaintsAtThePace) {
  ASSERT_FALSE(juce::Desktop::getInstance().getDisplays().displays.isEmpty()) << "no display";
  shell::paceRepaints();
  for (const auto& display : juce::Desktop::getInstance().getDisplays().displays)
    EXPECT_EQ(display.verticalFrequencyHz.value_or(0.0), shell::kRepaintPaceHz);
  EXPECT_FALSE(shell::paceRepaints()) << "a second call changes nothing";

  juce::Component window("pace");
  window.setBounds(100, 100, 200, 150);
  window.addToDesktop(0);
  window.setVisible(true);
  std::vector<double> ticks;
  juce::VBlankAttachment attachment(&window, [&] { ticks.push_back(juce::Time::getMillisecondCounterHiRes()); });
  ASSERT_TRUE(runMessagesUntil([&] { return ticks.size() >= 16; })) << "the window's paint ticks do not run";
  // The timer never fires before its period (a loaded machine only makes the ticks later), so the
  // mean rate over the ticks seen cannot exceed the pace but for the millisecond rounding of it.
  const double rate = double(ticks.size() - 1) * 1000.0 / (ticks.back() - ticks.front());
  EXPECT_LE(rate, shell::kRepaintPaceHz * 1.1) << ticks.size() << " ticks";
  window.removeFromDesktop();
}

// Without an application instance the framework keeps Xlib's fatal error handler, which ends the
// run on the first X error (a window's properties on a display without a window manager); with one
// it installs its own.
const bool kRegistered = [] {
  juce::JUCEApplicationBase::createInstance = &noApplication;
  return true;
}();

}  // namespace
