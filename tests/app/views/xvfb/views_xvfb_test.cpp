// Views that need a display: alert boxes, hover overlays and the clip lamp's mouse listener, with
// the components on the desktop and input through the window's own dispatch. Runs under Xvfb.

#include <cstdlib>

#include "../ViewTestKit.h"
#include "app/views/ClipIndicator.h"
#include "app/views/PluginCustomLookAndFeel.h"
#include "app/views/SlotInfoView.h"
#include "app/views/Theme.h"

namespace {

using viewtest::near;

// Serves as the application factory that kRegistered installs. JUCE treats a set factory pointer
// as a sign of a standalone application; the function has no application object to offer and
// returns null.
juce::JUCEApplicationBase* noApplication() { return nullptr; }

using XvfbTest = viewtest::XvfbViewTest;

// An alert box drawn by the look-and-feel and by the framework's own V4 drawing, side by side.
struct AlertPictures {
  juce::Image ours, framework;
};

// Draws the same alert, text area and layout twice on the same look-and-feel object. Colours and
// fonts are therefore shared, and a differing pixel can only come from the overriding
// drawAlertBox.
AlertPictures drawAlert(PluginCustomLookAndFeel& lnf, juce::MessageBoxIconType icon) {
  juce::AlertWindow alert("Title", "Something happened that you should know about.", icon);
  alert.setLookAndFeel(&lnf);
  alert.addButton("OK", 1);
  alert.setSize(400, 200);
  juce::AttributedString text;
  text.append("Something happened that you should know about.", lnf.getAlertWindowMessageFont(),
              alert.findColour(juce::AlertWindow::textColourId));
  juce::TextLayout layout;
  // The layout is broken at 300 pixels, the width of the text area it is drawn into.
  layout.createLayout(text, 300.0f);
  const juce::Rectangle<int> textArea(80, 30, 300, 60);
  AlertPictures pictures{juce::Image(juce::Image::ARGB, 400, 200, true),
                         juce::Image(juce::Image::ARGB, 400, 200, true)};
  {
    // Each drawing context lives in its own block, so it has ended before the pixels of its image
    // are read.
    juce::Graphics g(pictures.ours);
    lnf.drawAlertBox(g, alert, textArea, layout);
  }
  {
    juce::Graphics g(pictures.framework);
    // The qualified name bypasses the virtual call and reaches the framework's version, although
    // lnf overrides it.
    lnf.juce::LookAndFeel_V4::drawAlertBox(g, alert, textArea, layout);
  }
  alert.setLookAndFeel(nullptr);
  return pictures;
}

TEST_F(XvfbTest, InformationAlertIsDrawnExactlyAsTheFrameworkDrawsIt) {
  PluginCustomLookAndFeel lnf;
  for (auto icon :
       {juce::MessageBoxIconType::InfoIcon, juce::MessageBoxIconType::QuestionIcon, juce::MessageBoxIconType::NoIcon}) {
    const auto pictures = drawAlert(lnf, icon);
    int differing = 0;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 400; ++x) differing += pictures.ours.getPixelAt(x, y) != pictures.framework.getPixelAt(x, y);
    // All 80000 pixels have to match exactly, without the tolerance that near allows.
    EXPECT_EQ(differing, 0) << "icon " << static_cast<int>(icon);
  }
  // Equal pictures could still both have the wrong colours, so two points are checked against the
  // theme: one below the text area, which ends at y 90, and one inside the icon.
  const auto info = drawAlert(lnf, juce::MessageBoxIconType::InfoIcon);
  const juce::Colour panel = CustomLnF::PluginCustomLnF().panelColour;
  EXPECT_TRUE(near(info.ours.getPixelAt(200, 150), panel)) << "background in the theme's panel colour";
  EXPECT_TRUE(near(info.ours.getPixelAt(15, 80), panel.overlaidWith(juce::Colour(0x6600b0b9)))) << "translucent cyan";
}

TEST_F(XvfbTest, WarningAlertDiffersOnlyInAFaintWhiteIcon) {
  PluginCustomLookAndFeel lnf;
  const auto pictures = drawAlert(lnf, juce::MessageBoxIconType::WarningIcon);
  // The icon square: 130 pixels at (-13, -13).
  const juce::Rectangle<int> icon(-13, -13, 130, 130);
  // Counting the differences on both sides of the icon square shows that the override alters the
  // warning icon and leaves border, text and background alone. Of the square, which runs from -13
  // to 117, only the part from 0 on lies in the picture.
  int differingOutside = 0, differingInside = 0;
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 400; ++x) {
      const bool differs = pictures.ours.getPixelAt(x, y) != pictures.framework.getPixelAt(x, y);
      (icon.contains(x, y) ? differingInside : differingOutside) += differs ? 1 : 0;
    }
  }
  EXPECT_EQ(differingOutside, 0);
  EXPECT_GT(differingInside, 100);
  const juce::Colour panel = CustomLnF::PluginCustomLnF().panelColour;
  // Inside the triangle, beside the exclamation mark.
  EXPECT_TRUE(
      near(pictures.ours.getPixelAt(30, 100), panel.overlaidWith(juce::Colours::white.withAlpha(juce::uint8(0x1a)))));
  // The framework draws the same spot in orange-red at alpha 0x66, which is 40 percent, whereas
  // the white above has 0x1a, about 10 percent.
  EXPECT_TRUE(near(pictures.framework.getPixelAt(30, 100), panel.overlaidWith(juce::Colour(0x66ff2a00))));
}

// Takes the button through normal, over, down and released. The pointer goes to (370, 450) in the
// view, which is the button's point (20, 20), since the button starts at (350, 430).
TEST_F(XvfbTest, TrashCanDarkensUnderTheMouse) {
  SlotInfoView info;
  info.setSize(400, 480);
  info.addToDesktop(0);
  info.setVisible(true);
  const juce::Point<float> overButton(370.0f, 450.0f);
  EXPECT_TRUE(near(info.deleteButton.createComponentSnapshot(info.deleteButton.getLocalBounds()).getPixelAt(20, 20),
                   juce::Colours::white));
  // A move without a button held puts the pointer over the button before it is pressed.
  sendMouse(info, overButton, juce::ModifierKeys());
  EXPECT_EQ(info.deleteButton.getState(), juce::Button::buttonOver);
  const juce::Image hovered = info.deleteButton.createComponentSnapshot(info.deleteButton.getLocalBounds());
  EXPECT_TRUE(near(hovered.getPixelAt(20, 20), juce::Colour(0xffaaaaaa)));

  sendMouse(info, overButton, juce::ModifierKeys::leftButtonModifier);
  EXPECT_EQ(info.deleteButton.getState(), juce::Button::buttonDown);
  const juce::Image pressed = info.deleteButton.createComponentSnapshot(info.deleteButton.getLocalBounds());
  EXPECT_TRUE(near(pressed.getPixelAt(20, 20), juce::Colours::white)) << "the pressed overlay is transparent";
  // Releasing before the window goes away leaves no button held in the pointer state.
  sendMouse(info, overButton, juce::ModifierKeys());
  info.removeFromDesktop();
}

TEST_F(XvfbTest, ClipLampPassesClicksToItsMouseListener) {
  // Counts presses and releases separately, so a repeated event would show as well as a lost one.
  struct Clicks : juce::MouseListener {
    int downs = 0, ups = 0;
    void mouseDown(const juce::MouseEvent&) override { ++downs; }
    void mouseUp(const juce::MouseEvent&) override { ++ups; }
  } clicks;
  ClipIndicator lamp;
  lamp.setSize(60, 10);
  lamp.setClipped(true);
  // The flag false asks for events of the lamp itself and not for those of nested children.
  lamp.addMouseListener(&clicks, false);
  lamp.addToDesktop(0);
  lamp.setVisible(true);
  // The three events are a move onto the lamp, a press and a release; a press is the change from
  // no button to a held one, so each counter ends at 1.
  sendMouse(lamp, {30.0f, 5.0f}, juce::ModifierKeys());
  sendMouse(lamp, {30.0f, 5.0f}, juce::ModifierKeys::leftButtonModifier);
  sendMouse(lamp, {30.0f, 5.0f}, juce::ModifierKeys());
  EXPECT_EQ(clicks.downs, 1);
  EXPECT_EQ(clicks.ups, 1);
  lamp.removeMouseListener(&clicks);
  lamp.removeFromDesktop();
}

// Without an application instance the framework keeps Xlib's fatal error handler, which ends the
// run on the first X error; with one it installs its own.
const bool kRegistered = [] {
  // The assignment runs during static initialisation, before main and so before the framework is
  // started by a test. The constant exists to make it run then.
  juce::JUCEApplicationBase::createInstance = &noApplication;
  return true;
}();

}  // namespace
