// The state slider: states and their looks, the handle's geometry, listeners and input.

#include "ViewTestKit.h"
#include "app/views/StateSlider.h"
#include "app/views/Theme.h"

namespace {

using viewtest::near;

// Writes each call into a journal owned by the test. Several recorders share one journal, so it
// shows the order of calls between listeners as well as the values. The journal is held by
// reference and must outlive the recorder.
class Recorder : public StateSlider::SliderListener {
 public:
  explicit Recorder(std::vector<std::pair<Recorder*, int>>& journal) : m_journal(journal) {}
  void sliderStateChanged(StateSlider*, int newState) override { m_journal.emplace_back(this, newState); }

 private:
  std::vector<std::pair<Recorder*, int>>& m_journal;
};

class StateSliderTest : public viewtest::ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    // At 36 by 20 the inner slider is 36 by 18 and sits at y 1; the pixel positions in the tests
    // rest on this size.
    slider.setSize(36, 20);
  }
  // Two states as the slot list shows them: dark track with a light handle, red handle in state 1.
  void colour() {
    // The four setters write to every state, so they must run before the two lines that give state
    // 1 its own handle colours; in the other order they would overwrite the red.
    slider.setTrackFillColour(juce::Colour(0xff202020));
    slider.setTrackOutlineColour(juce::Colour(0xff202020));
    slider.setHandleOutlineColour(juce::Colour(0xffeeeeee));
    slider.setHandleFillColour(juce::Colour(0xffeeeeee));
    slider.states[1].handleFillColour = juce::Colour(0xffff0000);
    slider.states[1].handleOutlineColour = juce::Colour(0xffff0000);
  }
  // Presses and releases on the inner slider at x, in its own coordinates; y 9 is the middle of
  // its height of 18. The handlers are called directly, so no window is needed. The release event
  // carries no button.
  void click(float x) {
    const auto down = viewtest::mouseAt(slider.slider, {x, 9.0f}, juce::ModifierKeys::leftButtonModifier);
    slider.slider.mouseDown(down);
    slider.slider.mouseUp(viewtest::mouseAt(slider.slider, {x, 9.0f}, juce::ModifierKeys()));
  }

  StateSlider slider;
};

TEST_F(StateSliderTest, StartsAtZeroWithTwoDefaultStatesAndDrawsNothingVisible) {
  EXPECT_EQ(slider.slider.getValue(), 0.0);
  ASSERT_EQ(slider.states.size(), 2u);
  EXPECT_EQ(slider.states[0].trackFillColour, juce::Colours::white);
  EXPECT_EQ(slider.states[0].textColour, CustomLnF::PluginCustomLnF().textColour);
  EXPECT_EQ(slider.states[0].trackOutlineThickness, 2);
  EXPECT_EQ(slider.slider.getBounds(), juce::Rectangle<int>(0, 1, 36, 18));
  const juce::Image image = viewtest::snapshot(slider);
  // The points are the two handle centres and the middle of the track.
  for (const auto& p : {juce::Point<int>(9, 10), juce::Point<int>(27, 10), juce::Point<int>(18, 10)})
    EXPECT_EQ(image.getPixelAt(p.x, p.y).getAlpha(), 0) << p.toString();
}

TEST_F(StateSliderTest, HandleSitsAtTheEndOfItsStateAndTheTrackTurnsActive) {
  colour();
  // In the snapshot the slider sits 1 pixel down: handle of diameter 12 at slider y 3, x 3 or 21.
  juce::Image image = viewtest::snapshot(slider);
  EXPECT_TRUE(near(image.getPixelAt(9, 10), juce::Colour(0xffeeeeee))) << "handle centre, state 0";
  EXPECT_TRUE(near(image.getPixelAt(27, 10), juce::Colour(0xff202020))) << "track, state 0";

  // The notification is what applies the look of the new state; a silent change would move the
  // value but leave the old colours.
  slider.slider.setValue(1.0, juce::sendNotificationSync);
  image = viewtest::snapshot(slider);
  EXPECT_TRUE(near(image.getPixelAt(27, 10), juce::Colour(0xffff0000))) << "handle centre, state 1";
  EXPECT_TRUE(near(image.getPixelAt(9, 10), CustomLnF::PluginCustomLnF().activeColour)) << "track, state 1";
  // Handle edges: diameter 12 from x 21 (21..33) at y 3 (3..15) in slider coordinates.
  EXPECT_TRUE(near(image.getPixelAt(22, 10), juce::Colour(0xffff0000)));
  // Slider y 4 is one pixel below the handle's top edge, as the snapshot is shifted down by 1. The
  // check at x 19 is two pixels left of the edge at 21, and its wider tolerance of 40 makes the
  // negative check stricter.
  EXPECT_TRUE(near(image.getPixelAt(27, 5), juce::Colour(0xffff0000)));
  EXPECT_FALSE(near(image.getPixelAt(19, 10), juce::Colour(0xffff0000), 40));
}

// The highest value is the number of states less one. A new state starts as a copy of the last
// one, and a count below 1 leaves everything as it was.
TEST_F(StateSliderTest, SetNumStatesResizesTheLooksAndTheRange) {
  slider.states[1].text = "1";
  slider.setNumStates(2);
  EXPECT_EQ(slider.states.size(), 2u);
  EXPECT_EQ(slider.slider.getMaximum(), 1.0);

  slider.setNumStates(3);
  ASSERT_EQ(slider.states.size(), 3u);
  EXPECT_EQ(slider.states[2].text, "1") << "a copy of the last state";
  EXPECT_EQ(slider.slider.getMaximum(), 2.0);

  // The value is put on the state about to be removed, so that shrinking has to pull it from 2
  // back to 1.
  slider.slider.setValue(2.0, juce::dontSendNotification);
  std::vector<std::pair<Recorder*, int>> journal;
  Recorder listener(journal);
  slider.addListener(&listener);
  slider.setNumStates(2);
  EXPECT_EQ(slider.slider.getValue(), 1.0);
  EXPECT_TRUE(journal.empty()) << "the value moves without notification";

  slider.setNumStates(0);
  slider.setNumStates(-3);
  EXPECT_EQ(slider.states.size(), 2u) << "fewer than one state changes nothing";
}

TEST_F(StateSliderTest, OneStatePinsTheHandleLeftAndTakesNoInput) {
  colour();
  // Starting from 1 makes the change to a single state bring the value back to 0 instead of
  // finding it there.
  slider.slider.setValue(1.0, juce::dontSendNotification);
  std::vector<std::pair<Recorder*, int>> journal;
  Recorder listener(journal);
  slider.addListener(&listener);
  slider.setNumStates(1);
  EXPECT_EQ(slider.states.size(), 1u);
  EXPECT_EQ(slider.slider.getValue(), 0.0);

  click(30.0f);
  // Not only the mouse is ignored: with one state a value set from code, even with notification,
  // stays at 0 and reaches no listener.
  slider.slider.setValue(1.0, juce::sendNotificationSync);
  EXPECT_EQ(slider.slider.getValue(), 0.0);
  EXPECT_TRUE(journal.empty());
  const juce::Image image = viewtest::snapshot(slider);
  EXPECT_TRUE(near(image.getPixelAt(9, 10), juce::Colour(0xffeeeeee))) << "handle at the left";

  slider.setNumStates(2);
  click(30.0f);
  EXPECT_EQ(slider.slider.getValue(), 1.0) << "two states take input again";
}

// applyState copies one entry of states into the inner slider's look and leaves the value alone,
// so look and value can differ until the next notified change.
TEST_F(StateSliderTest, ApplyStateShowsALookWithoutChangingTheValue) {
  colour();
  slider.applyState(1);
  EXPECT_EQ(slider.slider.handleFillColour, juce::Colour(0xffff0000));
  EXPECT_EQ(slider.slider.getValue(), 0.0);
  // The index 2 is the first one past the two states. A bad index is ignored and the look applied
  // last stays.
  for (int bad : {2, 5, -1}) {
    slider.applyState(bad);
    EXPECT_EQ(slider.slider.handleFillColour, juce::Colour(0xffff0000)) << bad;
  }
  slider.setHandleFillColour(juce::Colours::blue);
  EXPECT_EQ(slider.states[0].handleFillColour, juce::Colours::blue);
  EXPECT_EQ(slider.states[1].handleFillColour, juce::Colours::blue);
  EXPECT_EQ(slider.slider.handleFillColour, juce::Colours::blue) << "the current state's look is applied";
}

TEST_F(StateSliderTest, ListenersHearEachChangeOnceNewestFirstAndOnlyWithNotification) {
  colour();
  std::vector<std::pair<Recorder*, int>> journal;
  Recorder older(journal), newer(journal);
  slider.addListener(&older);
  slider.addListener(&newer);
  // Adding a listener again neither doubles its calls nor moves it: had it moved, older would be
  // called before newer below. A null listener is ignored as well.
  slider.addListener(&older);
  slider.addListener(nullptr);

  slider.slider.setValue(1.0, juce::dontSendNotification);
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(slider.slider.handleFillColour, juce::Colour(0xffeeeeee)) << "the old look stays";

  // The silent step back to 0 is needed because the value is already 1, and setting an equal value
  // would notify nobody.
  slider.slider.setValue(0.0, juce::dontSendNotification);
  slider.slider.setValue(1.0, juce::sendNotificationSync);
  const std::vector<std::pair<Recorder*, int>> expected{{&newer, 1}, {&older, 1}};
  EXPECT_EQ(journal, expected);
  EXPECT_EQ(slider.slider.handleFillColour, juce::Colour(0xffff0000));

  journal.clear();
  slider.slider.setValue(1.0, juce::sendNotificationSync);
  EXPECT_TRUE(journal.empty()) << "no change, no call";
}

TEST_F(StateSliderTest, ClickingMovesTheStateAndTheWheelDoesNothing) {
  std::vector<std::pair<Recorder*, int>> journal;
  Recorder listener(journal);
  slider.addListener(&listener);
  click(33.0f);
  EXPECT_EQ(slider.slider.getValue(), 1.0);
  click(2.0f);
  EXPECT_EQ(slider.slider.getValue(), 0.0);
  // One entry per click: press and release together count as a single change.
  EXPECT_EQ(journal.size(), 2u);

  // The value is 0 at this point and the wheel turns upwards, so a slider that obeyed the wheel
  // would have room to move.
  juce::MouseWheelDetails wheel{0.0f, 1.0f, false, false, false};
  for (int i = 0; i < 5; ++i)
    slider.slider.mouseWheelMove(viewtest::mouseAt(slider.slider, {18.0f, 9.0f}, juce::ModifierKeys()), wheel);
  EXPECT_EQ(slider.slider.getValue(), 0.0);
  EXPECT_EQ(journal.size(), 2u);
}

TEST_F(StateSliderTest, TextIsDrawnInsideTheHandle) {
  colour();
  slider.setSize(80, 40);
  slider.states[0].text = "ON";
  slider.states[0].textColour = juce::Colours::black;
  // The text and its colour were written straight into states[0], which does not reach the inner
  // slider until the state is applied.
  slider.applyState(0);
  const juce::Image image = viewtest::snapshot(slider);
  // Handle: H = 36, d = 32 at (3, 3); the text square is inset by 4. Some pixel inside is dark.
  int dark = 0;
  // Asking for some dark pixel, not for exact glyph shapes, keeps the test independent of the
  // font.
  for (int y = 8; y < 32; ++y)
    for (int x = 8; x < 32; ++x) dark += image.getPixelAt(x, y + 1).getBrightness() < 0.5f ? 1 : 0;
  EXPECT_GT(dark, 0);
}

}  // namespace
