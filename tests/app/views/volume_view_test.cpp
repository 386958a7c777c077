// The volume column: slider geometry, the thumb colour that follows enablement, listeners.

#include "ViewTestKit.h"
#include "app/views/Theme.h"
#include "app/views/VolumeControllerView.h"

namespace {

using viewtest::near;

// Keeps listener and value in a journal shared by reference, so one comparison covers both the
// values and the order of the listeners.
class VolumeRecorder : public VolumeControllerView::SliderListener {
 public:
  explicit VolumeRecorder(std::vector<std::pair<VolumeRecorder*, float>>& journal) : m_journal(journal) {}
  void sliderVolumeChanged(juce::Slider*, float newValue) override { m_journal.emplace_back(this, newValue); }

 private:
  std::vector<std::pair<VolumeRecorder*, float>>& m_journal;
};

class VolumeViewTest : public viewtest::ViewTest {
 protected:
  VolumeControllerView view;
};

// The expected bounds follow x = 28 - w / 2, width w - 10 and height h - 10, with nothing below 0
// for the sizes. For w = 90 this is x -17 and width 80, so the slider's middle stays at 23; for w
// = 124 it is -34 + 57 = 23 again. The odd width 89 gives 28 - 44 = -16.
TEST_F(VolumeViewTest, SliderBoundsFollowThePanelWidth) {
  struct Case {
    int w, h;
    juce::Rectangle<int> slider;
  };
  for (const Case& c : {Case{90, 400, {-17, 10, 80, 390}}, Case{89, 400, {-16, 10, 79, 390}},
                        Case{124, 300, {-34, 10, 114, 290}}, Case{0, 0, {28, 10, 0, 0}}}) {
    view.setSize(c.w, c.h);
    EXPECT_EQ(view.slider.getBounds(), c.slider) << c.w << " x " << c.h;
  }
  EXPECT_EQ(view.slider.getSliderStyle(), juce::Slider::LinearVertical);
  EXPECT_EQ(view.slider.getTextBoxPosition(), juce::Slider::TextBoxBelow);
  EXPECT_EQ(view.slider.getTextBoxWidth(), 60);
  EXPECT_EQ(view.slider.getTextBoxHeight(), 20);
  EXPECT_FALSE(view.slider.isTextBoxEditable());
}

TEST_F(VolumeViewTest, PanelIsRoundedInThePanelColour) {
  view.setSize(90, 400);
  const juce::Image image = viewtest::snapshot(view);
  // At this width the slider ends at x 63, so x 80 shows the bare panel.
  EXPECT_TRUE(near(image.getPixelAt(80, 200), CustomLnF::PluginCustomLnF().panelColour));
  EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);
}

// The view's own enabled flag is not touched here. The colour has to follow the state inherited
// from its parents, both when a parent two levels up changes and when the view moves to another
// parent.
TEST_F(VolumeViewTest, ThumbIsDarkWhileAnyParentIsDisabled) {
  const CustomLnF::PluginCustomLnF theme;
  juce::Component editor, panel;
  editor.addAndMakeVisible(panel);
  panel.addAndMakeVisible(view);
  EXPECT_EQ(view.slider.findColour(juce::Slider::thumbColourId), theme.accentColour);
  editor.setEnabled(false);
  EXPECT_EQ(view.slider.findColour(juce::Slider::thumbColourId), theme.backgroundColour);
  editor.setEnabled(true);
  EXPECT_EQ(view.slider.findColour(juce::Slider::thumbColourId), theme.accentColour);

  // Moved under a disabled parent.
  juce::Component disabled;
  disabled.setEnabled(false);
  // Adding the view here takes it away from its former parent.
  disabled.addAndMakeVisible(view);
  EXPECT_EQ(view.slider.findColour(juce::Slider::thumbColourId), theme.backgroundColour);
  // Without a parent only the view's own flag counts, and that is still enabled.
  disabled.removeChildComponent(&view);
  EXPECT_EQ(view.slider.findColour(juce::Slider::thumbColourId), theme.accentColour);
}

TEST_F(VolumeViewTest, PaintingDoesNotChangeTheSlider) {
  // A colour set while painting would rebuild the text box and repaint for ever.
  view.setSize(90, 400);
  int repaintsOfTheTextBox = 0;
  // Counts changes to the slider's list of children; a rebuilt text box would be taken out and
  // added again, and so would show up here.
  struct Watch : juce::ComponentListener {
    int& count;
    explicit Watch(int& c) : count(c) {}
    void componentChildrenChanged(juce::Component&) override { ++count; }
  } watch(repaintsOfTheTextBox);
  view.slider.addComponentListener(&watch);
  viewtest::snapshot(view);
  // The second picture also catches a change that the first painting might have left behind.
  viewtest::snapshot(view);
  // The watch is a local while the slider belongs to the fixture and lives longer, so it must be
  // unregistered before the test returns.
  view.slider.removeComponentListener(&watch);
  EXPECT_EQ(repaintsOfTheTextBox, 0);
}

TEST_F(VolumeViewTest, ListenersHearEveryChangeNewestFirst) {
  view.slider.setRange(-60.0, 0.0, 0.5);
  std::vector<std::pair<VolumeRecorder*, float>> journal;
  VolumeRecorder older(journal), newer(journal);
  view.addListener(&older);
  view.addListener(&newer);
  view.addListener(&newer);
  view.addListener(nullptr);

  // The value lies on the 0.5 grid and is exact as a float, so the journal can be compared without
  // tolerance.
  view.slider.setValue(-12.5, juce::sendNotificationSync);
  const std::vector<std::pair<VolumeRecorder*, float>> expected{{&newer, -12.5f}, {&older, -12.5f}};
  EXPECT_EQ(journal, expected);

  journal.clear();
  // The silent change makes the notified one an equal value, which must reach nobody.
  view.slider.setValue(-3.0, juce::dontSendNotification);
  view.slider.setValue(-3.0, juce::sendNotificationSync);
  EXPECT_TRUE(journal.empty());
}

}  // namespace
