// The editor on a window of its own: while the window is on screen its paint ticks feed the meters,
// and the presenter's timer stands by. Runs under Xvfb.

#include <cmath>
#include <cstdlib>

#include "../EditorFixture.h"
#include "app/views/Meter.h"

namespace {

juce::JUCEApplicationBase* noApplication() { return nullptr; }

class EditorPaintTicksTest : public EditorFixture {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    EditorFixture::SetUp();
  }
};

TEST_F(EditorPaintTicksTest, ALevelAfterALongSilenceShowsAndFallsAtTheTimersSpeed) {
  processortest::prepare(*processor, 2);
  auto& e = makeEditor();
  auto* server = presenter<ServerPresenter>();
  ASSERT_NE(server, nullptr);
  // Read anew each time: the presenter rebuilds the meters when the device's channel count changes.
  auto level = [&] { return e.processView.meters.empty() ? -1.0f : e.processView.meters.front()->displayedLevel; };
  e.setTopLeftPosition(100, 100);
  e.addToDesktop(0);
  e.setVisible(true);

  // A second of silence on screen: the bar stays empty and the timer stands by.
  processortest::pump(1000);
  EXPECT_EQ(level(), 0.0f);
  EXPECT_EQ(server->tickMs(), ServerPresenter::kHiddenTickMs) << "the timer runs fast beside the paint ticks";

  const double stored = juce::Time::getMillisecondCounterHiRes();
  model->outputPeaks[0].store(0.5f);
  ASSERT_TRUE(processortest::pumpUntil([&] { return level() > 0.0f; }, 2000)) << "the bar stays empty";
  // The level through the meter's skew. A second tick may already have let it fall a little by the
  // time the test looks, but never by more than the time since the level came.
  const float jump = std::cbrt(0.5f);
  const float shown = level();
  const double seen = juce::Time::getMillisecondCounterHiRes() - stored;
  EXPECT_LE(shown, jump * 1.0001f) << "the bar shows more than the level";
  EXPECT_GE(shown, jump * std::pow(Meter::kFallKeep, seen / ServerPresenter::kShownTickMs) * 0.999)
      << "the bar does not jump to the level (" << shown << " of " << jump << " after " << seen << " ms)";

  // It falls by 5 % per 50 ms of time, however often the paint ticks come: never more than the time
  // since the level came allows (a loaded machine only makes it fall less).
  processortest::pumpUntil([&] { return level() < shown; }, 2000);
  processortest::pump(300);
  const double elapsed = juce::Time::getMillisecondCounterHiRes() - stored;
  EXPECT_LT(level(), shown) << "the bar does not fall";
  EXPECT_GE(level(), jump * std::pow(Meter::kFallKeep, elapsed / ServerPresenter::kShownTickMs) * 0.999)
      << "the bar falls faster than the timer's pace would let it, after " << elapsed << " ms";
  e.removeFromDesktop();
}

// Without an application instance the framework keeps Xlib's fatal error handler, which ends the
// run on the first X error (a window's properties on a display without a window manager).
const bool kRegistered = [] {
  juce::JUCEApplicationBase::createInstance = &noApplication;
  return true;
}();

}  // namespace
