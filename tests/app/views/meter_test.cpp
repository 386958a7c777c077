// Level bars and the clip lamp: levels, the rendered ramp and what is painted.

#include <cmath>
#include <limits>

#include "ViewTestKit.h"
#include "app/views/ClipIndicator.h"
#include "app/views/Meter.h"
#include "app/views/Theme.h"

namespace {

using viewtest::near;

// The base fixture's members are constructed first and destroyed last, so JUCE is set up for the
// whole life of the meter. Each test gets a new meter that starts in silence.
class MeterTest : public viewtest::ViewTest {
 protected:
  Meter meter;
  const CustomLnF::PluginCustomLnF theme;
};

TEST_F(MeterTest, SetLevelLimitsSkewsAndKeepsTheHighest) {
  struct Case {
    std::vector<float> peaks;
    float skew;
    float level;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The level is the peak limited to 0..1 and raised to 1/skew: 0.125 with skew 3 gives 0.5, and
  // 0.25 with skew 1 stays 0.25. A smaller later peak does not lower it, and NaN counts as no
  // peak, leaving the level as it was.
  for (const Case& c :
       {Case{{0.125f}, 3.0f, 0.5f}, Case{{2.0f}, 3.0f, 1.0f}, Case{{-1.0f}, 3.0f, 0.0f}, Case{{0.0f}, 3.0f, 0.0f},
        Case{{0.25f}, 1.0f, 0.25f}, Case{{0.125f, 0.001f}, 3.0f, 0.5f}, Case{{0.001f, 0.125f}, 3.0f, 0.5f},
        Case{{nan}, 3.0f, 0.0f}, Case{{0.125f, nan}, 3.0f, 0.5f}, Case{{inf}, 3.0f, 1.0f}, Case{{-inf}, 3.0f, 0.0f}}) {
    // A new meter for each case, because setLevel keeps the highest value and an earlier case
    // would hide a lower one.
    Meter m;
    m.skew = c.skew;
    for (float p : c.peaks) m.setLevel(p);
    EXPECT_NEAR(m.level.load(), c.level, 1e-6f) << "first peak " << c.peaks.front() << " skew " << c.skew;
  }
}

TEST_F(MeterTest, RefreshJumpsUpAndFallsByFivePercent) {
  meter.setLevel(1.0f);
  meter.refresh();
  EXPECT_FLOAT_EQ(meter.displayedLevel, 1.0f);
  // Refreshing takes the collected peak and leaves zero behind, so each refresh sees only the
  // peaks since the one before.
  EXPECT_FLOAT_EQ(meter.level.load(), 0.0f);
  meter.refresh();
  EXPECT_FLOAT_EQ(meter.displayedLevel, 0.95f);
  meter.refresh();
  EXPECT_FLOAT_EQ(meter.displayedLevel, 0.9025f);
  meter.setLevel(0.125f);  // shown as 0.5: below 0.857, so the bar keeps falling
  // The new level of 0.5 lies below the fallen bar, 0.9025 x 0.95 = 0.857, so it is used up
  // without being shown.
  meter.refresh();
  EXPECT_FLOAT_EQ(meter.displayedLevel, static_cast<float>(0.9025f * 0.95));
}

TEST_F(MeterTest, RefreshRepaintsOnlyWhenTheBarMoves) {
  meter.setSize(19, 100);
  EXPECT_FALSE(meter.refresh()) << "silence";
  meter.setLevel(1.0f);
  EXPECT_TRUE(meter.refresh()) << "a peak";
  EXPECT_EQ(meter.barTop(), 0);
  EXPECT_TRUE(meter.refresh()) << "falling 5 pixels";
  int moves = 0, ticks = 0;
  // The bound of 1000 ends the loop if the bar never reaches the bottom; the check after it then
  // fails instead of the test hanging.
  while (ticks < 1000 && meter.barTop() < 100) {
    moves += meter.refresh() ? 1 : 0;
    ++ticks;
  }
  EXPECT_EQ(meter.barTop(), 100) << "the bar falls to the bottom";
  // At height 100, a fall of 5 percent is less than a pixel once the shown level is below 0.2, so
  // some ticks leave the bar's top where it was.
  EXPECT_LT(moves, ticks) << "ticks that move less than a pixel repaint nothing";
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(meter.refresh()) << "an empty bar stays as it is, tick " << i;
  meter.setLevel(0.125f);  // shown as 0.5
  EXPECT_TRUE(meter.refresh());
  EXPECT_EQ(meter.barTop(), 50);
}

TEST_F(MeterTest, RampIsGreenBelowRedAtTheTopWithSeparatorLines) {
  meter.setSize(19, 400);
  // Nothing has been painted yet: setting the size alone must produce the ramp.
  ASSERT_NE(meter.gradientImage, nullptr);
  const juce::Image& ramp = *meter.gradientImage;
  EXPECT_EQ(ramp.getWidth(), 19);
  EXPECT_EQ(ramp.getHeight(), 400);
  int lines = 0;
  // Separators are two rows high and repeat every four rows. The single-pixel probes below use
  // rows such as 302 and 398, which leave a remainder of 2 when divided by 4 and so fall between
  // separators.
  for (int y = 0; y < 400; y += 4) {
    lines +=
        near(ramp.getPixelAt(9, y), theme.backgroundColour) && near(ramp.getPixelAt(9, y + 1), theme.backgroundColour);
  }
  EXPECT_EQ(lines, 100);  // the 101st line starts at y 400, below the picture
  EXPECT_TRUE(near(ramp.getPixelAt(9, 302), theme.meterColour));
  EXPECT_TRUE(near(ramp.getPixelAt(0, 398), theme.meterColour));
  EXPECT_TRUE(near(ramp.getPixelAt(18, 2), theme.clipColour, 20)) << "top right end of the upper ramp";
  EXPECT_FALSE(near(ramp.getPixelAt(9, 150), theme.meterColour, 10)) << "the upper half blends towards red";
}

TEST_F(MeterTest, HalfLevelLightsTheLowerHalfNarrowedByTheInset) {
  meter.setSize(19, 400);
  meter.setLevel(0.125f);
  // Painting uses the displayed level, which setLevel alone does not change.
  meter.refresh();
  ASSERT_FLOAT_EQ(meter.displayedLevel, 0.5f);
  const juce::Image image = viewtest::snapshot(meter);
  EXPECT_TRUE(near(image.getPixelAt(9, 302), theme.meterColour));
  EXPECT_TRUE(near(image.getPixelAt(4, 302), theme.meterColour)) << "lit part starts at x 4";
  // The lit part starts at y 200 for level 0.5, so these rows are above it. They also avoid the
  // separators, which have the background colour themselves and would make the check pass for the
  // wrong reason.
  for (int y : {10, 150, 198})
    for (int x : {2, 9, 16}) EXPECT_TRUE(near(image.getPixelAt(x, y), theme.backgroundColour)) << x << ", " << y;
  // These rows are inside the lit height, so only the inset on the right can explain the
  // background colour here.
  for (int y : {250, 302, 390})
    for (int x : {16, 17}) EXPECT_TRUE(near(image.getPixelAt(x, y), theme.backgroundColour)) << x << ", " << y;
  EXPECT_TRUE(near(image.getPixelAt(1, 302), theme.backgroundColour));
}

TEST_F(MeterTest, NarrowAndTinyBarsPaintWithoutFailing) {
  struct Case {
    int w, h;
    bool ramp;
  };
  for (const Case& c : {Case{5, 400, true}, Case{37, 330, true}, Case{19, 3, true}, Case{1, 1, true},
                        Case{0, 400, false}, Case{19, 0, false}, Case{0, 0, false}}) {
    Meter m;
    m.setSize(c.w, c.h);
    m.setLevel(1.0f);
    m.refresh();
    // A ramp exists exactly when both sides are above zero; painting and refreshing have to cope
    // with its absence.
    EXPECT_EQ(m.gradientImage != nullptr, c.ramp) << c.w << " x " << c.h;
    if (c.w > 0 && c.h > 0) {
      const juce::Image image = viewtest::snapshot(m);
      EXPECT_TRUE(image.isValid());
      // At 5 pixels wide there is no inset: both the first and the last column are lit.
      if (c.w == 5 && c.h == 400) {
        EXPECT_TRUE(near(image.getPixelAt(0, 399), theme.meterColour)) << "square corners, lit across the bar";
        EXPECT_TRUE(near(image.getPixelAt(4, 302), theme.meterColour));
      }
    }
  }
}

TEST_F(MeterTest, ClipLampIsRedWhileClippedUntilReset) {
  ClipIndicator lamp;
  lamp.setSize(40, 10);
  EXPECT_TRUE(near(viewtest::snapshot(lamp).getPixelAt(20, 5), juce::Colour(0xff353130)));
  lamp.setClipped(true);
  juce::Image image = viewtest::snapshot(lamp);
  EXPECT_TRUE(near(image.getPixelAt(20, 5), juce::Colour(0xffcc0000)));
  // The frame keeps its dark colour while the lamp is lit, so only the inside turns red.
  EXPECT_TRUE(near(image.getPixelAt(0, 0), juce::Colour(0xff353130))) << "frame";
  lamp.setClipped(false);
  EXPECT_TRUE(near(viewtest::snapshot(lamp).getPixelAt(20, 5), juce::Colour(0xff353130)));
  // Sizes with little or no room inside the frame; the lamp only has to paint without failing,
  // whatever colour results.
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 10}, {1, 1}, {2, 2}}) {
    lamp.setSize(w, h);
    lamp.setClipped(true);
    // A component of width 0 has no area to take a picture of.
    if (w > 0) {
      EXPECT_TRUE(viewtest::snapshot(lamp).isValid());
    }
  }
}

}  // namespace
