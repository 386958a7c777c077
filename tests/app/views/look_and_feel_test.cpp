// The application's look-and-feel: palette, typeface, button backgrounds and fonts. Alert boxes need
// a window, so they are checked in the Xvfb suite.

#include "ViewTestKit.h"
#include "support/TestSupport.h"
#include "app/views/PluginCustomLookAndFeel.h"
#include "app/views/Theme.h"

namespace {

using viewtest::near;

class LookAndFeelTest : public viewtest::ViewTest {};

// Compares each JUCE colour id with the theme field it must come from, so a changed theme colour
// needs no change in this table.
TEST_F(LookAndFeelTest, SetsThePaletteFromTheTheme) {
  PluginCustomLookAndFeel lnf;
  const CustomLnF::PluginCustomLnF theme;
  const juce::Colour transparent(0x00000000);
  const std::vector<std::pair<int, juce::Colour>> expected{
      {juce::ScrollBar::thumbColourId, theme.buttonColour},
      {juce::TextEditor::backgroundColourId, theme.panelColour},
      {juce::TextEditor::outlineColourId, theme.panelColour},
      {juce::Slider::textBoxOutlineColourId, transparent},
      {juce::TextEditor::textColourId, theme.textColour},
      {juce::Label::textColourId, theme.textColour},
      {juce::ToggleButton::textColourId, theme.textColour},
      {juce::Slider::textBoxTextColourId, theme.textColour},
      {juce::Slider::thumbColourId, theme.accentColour},
      {juce::Slider::trackColourId, theme.backgroundColour},
      {juce::ComboBox::outlineColourId, theme.backgroundColour},
      {juce::ComboBox::backgroundColourId, theme.backgroundColour},
      {juce::PopupMenu::backgroundColourId, theme.backgroundColour},
      {juce::PopupMenu::highlightedBackgroundColourId, theme.panelColour},
      {juce::TextButton::buttonColourId, theme.panelColour},
      {juce::AlertWindow::backgroundColourId, theme.panelColour},
      {juce::HyperlinkButton::textColourId, theme.textColour},
      {juce::ResizableWindow::backgroundColourId, theme.panelColour},
      {juce::ListBox::backgroundColourId, theme.backgroundColour},
      {juce::ListBox::outlineColourId, transparent},
      {juce::TabbedComponent::outlineColourId, theme.panelColour},
      {juce::TabbedComponent::backgroundColourId, theme.backgroundColour},
      {juce::TabbedButtonBar::tabOutlineColourId, theme.panelColour},
  };
  for (const auto& [id, colour] : expected) {
    EXPECT_EQ(lnf.findColour(id), colour) << "colour id 0x" << std::hex << id;
  }
  // The table above compares the look-and-feel with the theme itself and would follow any change
  // there; these literals pin three theme values on their own.
  EXPECT_EQ(theme.textColour, juce::Colour(0xffdeeceb));
  EXPECT_EQ(theme.activeColour, juce::Colour(0xff60c3ac));
  EXPECT_EQ(theme.fontHeight, 18);
}

TEST_F(LookAndFeelTest, EveryFontUsesTheEmbeddedTypeface) {
  PluginCustomLookAndFeel lnf;
  // A default font, a face that does not exist and an italic monospaced one: neither the requested
  // name nor the style may influence which typeface comes back.
  for (const juce::Font& font : {juce::Font(12.0f), juce::Font("Nonexistent Face", 30.0f, juce::Font::bold),
                                 juce::Font(juce::Font::getDefaultMonospacedFontName(), 9.0f, juce::Font::italic)}) {
    auto typeface = lnf.getTypefaceForFont(font);
    ASSERT_NE(typeface, nullptr);
    EXPECT_EQ(typeface->getName(), "DejaVu Sans");
  }
}

TEST_F(LookAndFeelTest, WithoutTheFontResourceTheDefaultTypefaceStandsInWithOneWarning) {
  // Capturing starts before the look-and-feel is constructed, so a warning given during
  // construction is counted as well.
  testsupport::LogCapture logs;
  // The resource has to be emptied before construction, as the typeface member is already checked
  // right after it.
  table.put("ModeratRegular_ttf", "");
  PluginCustomLookAndFeel lnf;
  EXPECT_EQ(lnf.typeface, nullptr);
  EXPECT_NE(lnf.getTypefaceForFont(juce::Font(14.0f)), nullptr);
  // A second request with another size and style, so that a warning repeated for each font would
  // push the count above one.
  EXPECT_NE(lnf.getTypefaceForFont(juce::Font(20.0f, juce::Font::bold)), nullptr);
  int warnings = 0;
  for (const auto& e : logs.events()) warnings += e.level == zolva::log::WARNING ? 1 : 0;
  EXPECT_EQ(warnings, 1);

  // Text drawing goes on without the font.
  juce::LookAndFeel::setDefaultLookAndFeel(&lnf);
  juce::Label label({}, "Calibrate");
  label.setSize(120, 30);
  EXPECT_TRUE(viewtest::snapshot(label).isValid());
  // Puts JUCE's own default back before lnf goes out of scope, so that later components do not
  // draw through it.
  juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

TEST_F(LookAndFeelTest, TextButtonFontIsSixTenthsOfTheHeightUpToTwenty) {
  PluginCustomLookAndFeel lnf;
  juce::TextButton button("Calibrate");
  // Height 30 gives 0.6 x 30 = 18; 50 would give 30 and is limited to 20; 10 gives 6. Height 0
  // gives 0, which JUCE raises to 0.1, its smallest font height.
  for (const auto& [height, font] :
       std::vector<std::pair<int, float>>{{30, 18.0f}, {50, 20.0f}, {10, 6.0f}, {0, 0.1f}}) {
    EXPECT_FLOAT_EQ(lnf.getTextButtonFont(button, height).getHeight(), font) << "button height " << height;
  }
}

// Draws the background of a 60 x 30 button into a transparent picture.
juce::Image buttonBackground(PluginCustomLookAndFeel& lnf, juce::TextButton& button, bool over, bool down) {
  // JUCE does not allow images without area, so a button of size 0 x 0 gets a 1 x 1 picture. The
  // picture starts fully transparent, so any alpha found later was painted by the look-and-feel.
  juce::Image image(juce::Image::ARGB, juce::jmax(button.getWidth(), 1), juce::jmax(button.getHeight(), 1), true);
  juce::Graphics g(image);
  // The hover and pressed states are passed in directly, so no mouse input or window is needed to
  // reach them.
  lnf.drawButtonBackground(g, button, juce::Colour(0xff4c4b50), over, down);
  return image;
}

TEST_F(LookAndFeelTest, ButtonBackgroundContrastsWhenPressedOrHoveredAndHasNoOutline) {
  PluginCustomLookAndFeel lnf;
  juce::TextButton button("x");
  button.setSize(60, 30);
  // Must stay the same colour as the one buttonBackground passes in, since the expected fills are
  // derived from it.
  const juce::Colour base(0xff4c4b50);
  struct Case {
    bool over, down;
    juce::Colour fill;
  };
  // Pressed wins over hovered: with both set the contrast is 0.2, not 0.1 and not the sum of the
  // two.
  for (const Case& c : {Case{false, false, base}, Case{true, false, base.contrasting(0.1f)},
                        Case{false, true, base.contrasting(0.2f)}, Case{true, true, base.contrasting(0.2f)}}) {
    const juce::Image image = buttonBackground(lnf, button, c.over, c.down);
    EXPECT_TRUE(near(image.getPixelAt(30, 15), c.fill)) << "over " << c.over << " down " << c.down;
    // An outline would show in this row, while the probe at the centre of the button would miss
    // it.
    EXPECT_TRUE(near(image.getPixelAt(30, 1), c.fill)) << "no outline along the top edge";
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0) << "rounded corner";
  }
}

TEST_F(LookAndFeelTest, ConnectedEdgesKeepSquareCornersAndATinyButtonDrawsNothing) {
  PluginCustomLookAndFeel lnf;
  juce::TextButton button("x");
  button.setSize(60, 30);
  button.setConnectedEdges(juce::Button::ConnectedOnLeft);
  juce::Image image = buttonBackground(lnf, button, false, false);
  // Half opacity is enough to tell a filled corner from a rounded one, and leaves room for
  // softened edges.
  EXPECT_GT(image.getPixelAt(1, 1).getAlpha(), 0x80) << "top left square when connected on the left";
  EXPECT_GT(image.getPixelAt(1, 28).getAlpha(), 0x80) << "bottom left square too";
  // In a button 60 wide, x 58 mirrors x 1, so this probe is the counterpart of the top left one.
  EXPECT_EQ(image.getPixelAt(58, 1).getAlpha(), 0) << "the right side stays rounded";

  // Each size has at least one side below 2 pixels, which is too small for a background.
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1, 30}, {60, 1}, {1, 1}, {0, 0}}) {
    button.setSize(w, h);
    image = buttonBackground(lnf, button, true, true);
    bool anything = false;
    // Looks at every pixel, since a stray edge could appear anywhere in so small a picture.
    for (int y = 0; y < image.getHeight(); ++y)
      for (int x = 0; x < image.getWidth(); ++x) anything |= image.getPixelAt(x, y).getAlpha() != 0;
    EXPECT_FALSE(anything) << w << " x " << h;
  }
}

}  // namespace
