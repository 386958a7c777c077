// The main panel: meter count and layout, the slot list layout and the slot details.

#include "ViewTestKit.h"
#include "app/views/ProcessView.h"
#include "app/views/Theme.h"

namespace {

using viewtest::near;
using R = juce::Rectangle<int>;

// The panel tests build their own ProcessView instead of sharing one here, because the meter count
// is a constructor argument and differs from case to case.
class ProcessViewTest : public viewtest::ViewTest {};

// Checks the column arithmetic for a 1000 by 500 panel. With 8 meters the column starts at 1000 -
// 8 - 56 = 936 and the meters stand 5 apart, ending at 976. The volume panel then spans 894 to
// 990, and the slot details span 250 to 884, which leaves a gap of 10 between them.
TEST_F(ProcessViewTest, MetersShareTheirColumnByCount) {
  struct Case {
    int count;
    size_t meters;
    int width;  // of one meter
  };
  // The expected widths equal 36 / n + 1 in integer division, so 8 meters get 4 + 1 = 5 and 36
  // meters get 2. A count of 0 yields two meters, not none.
  for (const Case& c : {Case{1, 1, 37}, Case{2, 2, 19}, Case{8, 8, 5}, Case{0, 2, 19}, Case{36, 36, 2}}) {
    ProcessView view(c.count);
    view.setSize(1000, 500);
    ASSERT_EQ(view.meters.size(), c.meters) << "count " << c.count;
    const int n = static_cast<int>(c.meters);
    const int left = 1000 - n - 56;
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(view.meters[static_cast<size_t>(i)]->getBounds(), R(left + i * c.width, 35, c.width, 430)) << i;
    EXPECT_EQ(view.clipIndicator.getBounds(), R(left, 23, c.width * n, 10));
    EXPECT_EQ(view.volumeView.getBounds(), R(1000 - n - 98, 10, n + 88, 480));
    EXPECT_EQ(view.slotInfo.getBounds(), R(250, 10, 1000 - (n + 88) - 270, 480));
    EXPECT_EQ(view.slotList.getBounds(), R(0, 10, 250, 480));
    // The meters are direct children of the panel, which is why their bounds above are in panel
    // coordinates and not relative to the volume column.
    for (auto& meter : view.meters) EXPECT_EQ(meter->getParentComponent(), &view);
  }
}

// Unlike 0, which gives two meters, -1 gives none. The lamp then sits at 800 - 0 - 56 = 744 with
// width 0, and painting must still work without a meter.
TEST_F(ProcessViewTest, NegativeCountLeavesNoMetersAndAZeroWideLamp) {
  ProcessView view(-1);
  view.setSize(800, 400);
  EXPECT_TRUE(view.meters.empty());
  EXPECT_EQ(view.clipIndicator.getBounds(), R(800 - 56, 23, 0, 10));
  EXPECT_TRUE(viewtest::snapshot(view).isValid());
}

TEST_F(ProcessViewTest, NewMetersReplaceTheOldOnesAndStartAtZero) {
  ProcessView view(2);
  view.setSize(800, 400);
  // The first meter and the lamp are given a state that differs from the start, so the checks
  // below can tell replaced meters from reused ones and a kept lamp from a new one.
  view.meters[0]->setLevel(1.0f);
  view.meters[0]->refresh();
  view.clipIndicator.setClipped(true);
  const int childrenBefore = view.getNumChildComponents();
  view.setNumOutputMeters(8);
  // Two meters leave and eight arrive, a net gain of 6; a larger gain would mean that the old ones
  // were still attached.
  EXPECT_EQ(view.getNumChildComponents(), childrenBefore + 6);
  // The panel's size has not changed, and setSize with equal bounds would not trigger a layout, so
  // the test asks for one directly.
  view.resized();
  EXPECT_EQ(view.meters[0]->getWidth(), 5);
  EXPECT_FLOAT_EQ(view.meters[0]->displayedLevel, 0.0f);
  EXPECT_TRUE(view.clipIndicator.clipped) << "the lamp survives";
  EXPECT_EQ(view.getIndexOfChildComponent(view.meters[0].get()), 4) << "after the earlier children";
}

// A panel of 5 by 5 is laid out as if it were 20 by 20. The volume panel lands at 20 - 2 - 98 =
// -80, and heights that would fall below zero end at 0. Positions may be negative, sizes may not.
TEST_F(ProcessViewTest, SmallPanelsAreLaidOutAsTwentyByTwenty) {
  ProcessView view(2);
  view.setSize(5, 5);
  EXPECT_EQ(view.slotList.getBounds(), R(0, 10, 250, 0));
  EXPECT_EQ(view.volumeView.getBounds(), R(20 - 2 - 98, 10, 90, 0));
  EXPECT_EQ(view.meters[0]->getBounds(), R(20 - 2 - 56, 35, 19, 0));
  EXPECT_TRUE(viewtest::snapshot(view).isValid());
}

TEST_F(ProcessViewTest, SlotListSpreadsButtonsOverItsHeight) {
  SlotListView list;
  // Entry i of both vectors forms one row, so buttons and sliders have to be added in pairs.
  for (int i = 0; i < 8; ++i) {
    list.slotButtons.push_back(std::make_unique<juce::TextButton>("Slot " + juce::String(i + 1)));
    list.stateSliders.push_back(std::make_unique<StateSlider>());
    list.addAndMakeVisible(*list.slotButtons.back());
    list.addAndMakeVisible(*list.stateSliders.back());
  }
  list.setSize(250, 300);
  for (int i = 0; i < 8; ++i) {
    // Rows are 33 apart and 29 high. Each slider is centred on its button with integer division:
    // (29 - 20) / 2 = 4 below the button's top.
    const R button(50, 9 + i * 33, 195, 29);
    EXPECT_EQ(list.slotButtons[static_cast<size_t>(i)]->getBounds(), button) << i;
    EXPECT_EQ(list.stateSliders[static_cast<size_t>(i)]->getBounds(), R(7, button.getY() + 4, 36, 20)) << i;
  }
  // Too little height: the pitch is 0, the buttons collapse and the sliders centre on them.
  list.setSize(250, 30);
  EXPECT_EQ(list.slotButtons[1]->getBounds(), R(50, 10, 195, 0));
  // The centring works with a height of -3 although the button's bounds end at 0. C++ truncates
  // -23 / 2 to -11, which puts the slider at y -1.
  EXPECT_EQ(list.stateSliders[1]->getBounds(), R(7, 10 + (-3 - 20) / 2, 36, 20));

  // There is no expectation to check here: laying out a list without rows passes by returning.
  SlotListView empty;
  empty.setSize(250, 300);
}

// The view is held by pointer and built after the base class has been set up, so a test can drop
// it, change the resources and build it again.
class SlotInfoTest : public viewtest::ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    info = std::make_unique<SlotInfoView>();
    info->setSize(400, 480);
  }
  std::unique_ptr<SlotInfoView> info;
  const CustomLnF::PluginCustomLnF theme;
};

// The bottom row is anchored to the lower right: the delete button is at 400 - 10 - 40 = 350 and
// 480 - 10 - 40 = 430. The details stack from the top without gaps after the editor, which spans
// 37 to 197, followed by the label to 222 and the description to 317.
TEST_F(SlotInfoTest, LaysOutTheDetailsTopDownAndTheButtonsAtTheBottom) {
  EXPECT_EQ(info->deleteButton.getBounds(), R(350, 430, 40, 40));
  EXPECT_EQ(info->calibrateButton.getBounds(), R(245, 436, 100, 30));
  EXPECT_EQ(info->delayCompensationToggle.getBounds(), R(10, 430, 200, 20));
  EXPECT_EQ(info->gainCompensationToggle.getBounds(), R(10, 453, 200, 20));
  EXPECT_EQ(info->dateCreatedLabel.getBounds(), R(10, 10, 200, 25));
  EXPECT_EQ(info->dateValueLabel.getBounds(), R(216, 10, 174, 25));
  EXPECT_EQ(info->channelInfoEditor.getBounds(), R(10, 37, 380, 160));
  EXPECT_EQ(info->filterDescriptionLabel.getBounds(), R(10, 197, 380, 25));
  EXPECT_EQ(info->descriptionEditor.getBounds(), R(10, 222, 380, 95));
  EXPECT_EQ(info->noFilterLabel.getBounds(), R(0, 180, 400, 60));
  EXPECT_EQ(info->progressLabel.getBounds(), R(0, 340, 400, 20));
  EXPECT_TRUE(info->delayValueLabel.getBounds().isEmpty());
  EXPECT_TRUE(info->gainValueLabel.getBounds().isEmpty());
  EXPECT_EQ(info->delayCompensationToggle.getButtonText(), " Delay Compensation");
  EXPECT_EQ(info->gainCompensationToggle.getButtonText(), " Gain Compensation");
  EXPECT_EQ(info->calibrateButton.findColour(juce::TextButton::buttonColourId), theme.buttonColour);
  EXPECT_FALSE(info->progressLabel.isVisible());

  info->setSize(15, 15);  // pieces take what is left
  EXPECT_EQ(info->channelInfoEditor.getBounds(), R(10, 10, 0, 0));
}

// The line runs at y 219, inside the filter label's strip from 197 to 222. The point at y 330 lies
// between the description, which ends at 317, and the progress label, which starts at 340, so it
// shows bare panel.
TEST_F(SlotInfoTest, SeparatorLineShowsOnlyWithTheDetails) {
  const juce::Colour separator(0xff959c9e);
  const int y = 197 + 22;
  juce::Image image = viewtest::snapshot(*info);
  EXPECT_TRUE(near(image.getPixelAt(200, y), separator));
  EXPECT_TRUE(near(image.getPixelAt(200, 330), theme.panelColour));
  EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0) << "rounded corner";

  info->setShow(false);
  image = viewtest::snapshot(*info);
  EXPECT_TRUE(near(image.getPixelAt(200, y), theme.panelColour));
}

TEST_F(SlotInfoTest, WithoutAStoredSlotOnlyTheHintAndACentredCalibrateRemain) {
  // The progress label is made visible first, because otherwise its absence below would not prove
  // that setShow hides it.
  info->progressLabel.setVisible(true);
  info->setShow(false);
  std::vector<juce::Component*> visible;
  for (auto* child : info->getChildren())
    if (child->isVisible()) visible.push_back(child);
  // The children are collected in their stacking order, so this comparison also fixes that the
  // button comes before the hint.
  const std::vector<juce::Component*> expected{&info->calibrateButton, &info->noFilterLabel};
  EXPECT_EQ(visible, expected);
  // The button is centred at (400 - 100) / 2 = 150 and starts at 240, where the hint ends (180 +
  // 60).
  EXPECT_EQ(info->calibrateButton.getBounds(), R(150, 240, 100, 30));
  EXPECT_EQ(info->noFilterLabel.getText(),
            "No filter, use the \"Calibrate\" button to start\nZolva Harth calibration tool to create a filter.");

  info->progressLabel.setVisible(true);
  info->setShow(true);
  EXPECT_FALSE(info->noFilterLabel.isVisible());
  EXPECT_FALSE(info->progressLabel.isVisible());
  EXPECT_TRUE(info->deleteButton.isVisible());
  EXPECT_EQ(info->calibrateButton.getBounds(), R(245, 436, 100, 30));
}

TEST_F(SlotInfoTest, DeleteButtonShowsTheTrashCanScaledIntoTheButton) {
  // The point (370, 450) read below is the middle of the 40 by 40 button at (350, 430).
  const juce::Image image = viewtest::snapshot(*info);
  EXPECT_TRUE(near(image.getPixelAt(370, 450), juce::Colours::white));
}

TEST_F(SlotInfoTest, AMissingTrashCanLeavesAnEmptyButton) {
  // The order matters: the old view goes first, then the resource is emptied and the cache
  // cleared, and only then is a new view built. With the cache still filled, the new view could
  // find the earlier picture.
  info.reset();
  table.put("trashcan_png", "");
  resources::clearImageCache();
  info = std::make_unique<SlotInfoView>();
  info->setSize(400, 480);
  EXPECT_TRUE(near(viewtest::snapshot(*info).getPixelAt(370, 450), theme.panelColour));
}

}  // namespace
