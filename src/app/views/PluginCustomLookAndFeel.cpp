/*
 * Gives the framework's widgets the application's colours, font, caret, button shape and warning
 * box. The constructor copies the theme into the look-and-feel's colour table and loads the
 * embedded typeface once; getTypefaceForFont then hands out that one typeface. The framework calls
 * the drawing methods while it paints its widgets, and drawAlertBox reads its colours back through
 * the alert window.
 */
#include "app/views/PluginCustomLookAndFeel.h"

#include "log/log.h"
#include "app/views/ImageCache.h"
#include "app/views/Theme.h"

PluginCustomLookAndFeel::PluginCustomLookAndFeel() {
  const CustomLnF::PluginCustomLnF theme;
  const juce::Colour transparent(0x00000000);
  setColour(juce::ScrollBar::thumbColourId, theme.buttonColour);
  setColour(juce::TextEditor::backgroundColourId, theme.panelColour);
  setColour(juce::TextEditor::outlineColourId, theme.panelColour);
  setColour(juce::Slider::textBoxOutlineColourId, transparent);
  setColour(juce::TextEditor::textColourId, theme.textColour);
  setColour(juce::Label::textColourId, theme.textColour);
  setColour(juce::ToggleButton::textColourId, theme.textColour);
  setColour(juce::Slider::textBoxTextColourId, theme.textColour);
  setColour(juce::Slider::thumbColourId, theme.accentColour);
  setColour(juce::Slider::trackColourId, theme.backgroundColour);
  setColour(juce::ComboBox::outlineColourId, theme.backgroundColour);
  setColour(juce::ComboBox::backgroundColourId, theme.backgroundColour);
  setColour(juce::PopupMenu::backgroundColourId, theme.backgroundColour);
  setColour(juce::PopupMenu::highlightedBackgroundColourId, theme.panelColour);
  setColour(juce::TextButton::buttonColourId, theme.panelColour);
  setColour(juce::AlertWindow::backgroundColourId, theme.panelColour);
  setColour(juce::HyperlinkButton::textColourId, theme.textColour);
  setColour(juce::ResizableWindow::backgroundColourId, theme.panelColour);
  setColour(juce::ListBox::backgroundColourId, theme.backgroundColour);
  setColour(juce::ListBox::outlineColourId, transparent);
  setColour(juce::TabbedComponent::outlineColourId, theme.panelColour);
  setColour(juce::TabbedComponent::backgroundColourId, theme.backgroundColour);
  setColour(juce::TabbedButtonBar::tabOutlineColourId, theme.panelColour);
  // Null when the font resource is missing or unusable; getTypefaceForFont then falls back to the
  // framework's default, so this is not an error here.
  typeface = resources::makeEmbeddedTypeface();
}

PluginCustomLookAndFeel::~PluginCustomLookAndFeel() = default;

namespace {

class FocusedCaret : public juce::CaretComponent {
 public:
  explicit FocusedCaret(juce::Component* keyFocusOwner) : juce::CaretComponent(keyFocusOwner), m_owner(keyFocusOwner) {
    m_blink.caret = this;
  }

  // The field moves its caret on every edit and on each gain and loss of focus: the blink starts
  // (shown) with the focus and stops without it.
  void setCaretPosition(const juce::Rectangle<int>& characterArea) override {
    // Starting a running timer begins its 380 ms anew, so a caret that moves more often than that,
    // as in fast typing, stays visible without blinking.
    const bool focused = shouldShow();
    if (focused)
      m_blink.startTimer(kBlinkMs);
    else
      m_blink.stopTimer();
    setVisible(focused);
    setBounds(characterArea.withWidth(2));
  }

 private:
  static constexpr int kBlinkMs = 380;

  // A timer object of its own, because the framework's caret already inherits juce::Timer
  // privately. The base's setCaretPosition is not called, so the base's own blinking does not
  // start beside this one.
  struct Blink : juce::Timer {
    // Toggles the caret, but hides it whenever it should not show. A dialog that blocks the field
    // without moving the caret thus hides it at the next tick, and the blinking resumes once the
    // dialog is gone.
    void timerCallback() override { caret->setVisible(caret->shouldShow() && !caret->isVisible()); }
    FocusedCaret* caret = nullptr;
  };

  bool shouldShow() const {
    // Without an owner the caret always shows. The false asks for focus on the field itself, not
    // on one of its children.
    return m_owner == nullptr ||
           (m_owner->hasKeyboardFocus(false) && !m_owner->isCurrentlyBlockedByAnotherModalComponent());
  }

  juce::Component* m_owner;
  Blink m_blink;
};

}  // namespace

juce::CaretComponent* PluginCustomLookAndFeel::createCaretComponent(juce::Component* keyFocusOwner) {
  // The caller takes ownership of the new caret.
  return new FocusedCaret(keyFocusOwner);
}

juce::Typeface::Ptr PluginCustomLookAndFeel::getTypefaceForFont(const juce::Font& font) {
  // The same typeface serves whatever name or style the font asks for.
  if (typeface != nullptr) return typeface;
  // Text drawing needs a typeface: without the embedded font the framework's default stands in.
  if (!m_reportedMissingTypeface.exchange(true)) {
    // The exchange lets only the first caller through, so the warning is logged once and not at
    // every text drawn.
    ZLOG_WARNING("The embedded font ModeratRegular_ttf is missing; text uses the default typeface");
  }
  return juce::LookAndFeel_V4::getTypefaceForFont(font);
}

void PluginCustomLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                                   const juce::Colour& backgroundColour,
                                                   bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) {
  juce::Colour colour = backgroundColour;
  // Pressed is tested first, so a button both pressed and under the mouse gets the stronger
  // contrast.
  if (shouldDrawButtonAsDown) {
    colour = colour.contrasting(0.2f);
  } else if (shouldDrawButtonAsHighlighted) {
    colour = colour.contrasting(0.1f);
  }
  // One pixel less, with the half-pixel offset below, keeps the edges inside the button: a width
  // of 100 spans 0.5 to 99.5. A button of one pixel or less has nothing to fill.
  const float width = static_cast<float>(button.getWidth()) - 1.0f;
  const float height = static_cast<float>(button.getHeight()) - 1.0f;
  if (width <= 0.0f || height <= 0.0f) return;
  const bool left = button.isConnectedOnLeft();
  const bool right = button.isConnectedOnRight();
  const bool top = button.isConnectedOnTop();
  const bool bottom = button.isConnectedOnBottom();
  juce::Path path;
  // A corner is rounded only when neither side that meets there is joined to a neighbour: a button
  // connected on its right keeps round left corners and gets square right ones.
  path.addRoundedRectangle(0.5f, 0.5f, width, height, 10.0f, 10.0f, !(left || top), !(right || top), !(left || bottom),
                           !(right || bottom));
  g.setColour(colour);
  g.fillPath(path);
}

juce::Font PluginCustomLookAndFeel::getTextButtonFont(juce::TextButton&, int buttonHeight) {
  // 60% of the button's height, at most 20: a height of 30 gives 18, and 40 gives 20 instead of
  // 24.
  return juce::Font(juce::jmin(0.6f * static_cast<float>(buttonHeight), 20.0f));
}

void PluginCustomLookAndFeel::drawAlertBox(juce::Graphics& g, juce::AlertWindow& alert,
                                           const juce::Rectangle<int>& textArea, juce::TextLayout& textLayout) {
  if (alert.getAlertType() != juce::MessageBoxIconType::WarningIcon) {
    juce::LookAndFeel_V4::drawAlertBox(g, alert, textArea, textLayout);
    return;
  }
  // The framework's box, with the warning triangle as a faint white shape instead of orange.
  const float cornerSize = 4.0f;
  g.setColour(alert.findColour(juce::AlertWindow::outlineColourId));
  g.drawRoundedRectangle(alert.getLocalBounds().toFloat(), cornerSize, 2.0f);

  const auto bounds = alert.getLocalBounds().reduced(1);
  // The icon below starts at negative coordinates; the clip cuts off what would run over the
  // border.
  g.reduceClipRegion(bounds);
  g.setColour(alert.findColour(juce::AlertWindow::backgroundColourId));
  g.fillRoundedRectangle(bounds.toFloat(), cornerSize);

  const int iconWidth = 80;
  int iconSize = juce::jmin(iconWidth + 50, bounds.getHeight() + 20);
  // With extra components or more than two buttons the icon is also tied to the text's height: for
  // a text area 60 high, a size of 130 drops to 110 and the icon starts at -11, -11.
  if (alert.containsAnyExtraComponents() || alert.getNumButtons() > 2) {
    iconSize = juce::jmin(iconSize, textArea.getHeight() + 50);
  }
  const juce::Rectangle<int> iconRect(iconSize / -10, iconSize / -10, iconSize, iconSize);
  const auto icon = iconRect.toFloat();

  juce::Path path;
  path.addTriangle(icon.getX() + icon.getWidth() * 0.5f, icon.getY(), icon.getRight(), icon.getBottom(), icon.getX(),
                   icon.getBottom());
  // The corners are rounded before the glyph is added, so that the exclamation mark keeps its own
  // outline.
  path = path.createPathWithRoundedCorners(5.0f);
  juce::GlyphArrangement glyphs;
  glyphs.addFittedText(juce::Font(icon.getHeight() * 0.9f, juce::Font::bold), "!", icon.getX(), icon.getY(),
                       icon.getWidth(), icon.getHeight(), juce::Justification::centred, false);
  glyphs.createPath(path);
  // With the even-odd rule the mark, lying inside the triangle, becomes a hole in it instead of
  // merging into the fill.
  path.setUsingNonZeroWinding(false);
  g.setColour(juce::Colours::white.withAlpha(static_cast<juce::uint8>(0x1a)));
  g.fillPath(path);

  g.setColour(alert.findColour(juce::AlertWindow::textColourId));
  // The text starts 80 pixels in whatever the icon's size, so a large icon reaches under it; drawn
  // last, the text stays on top. The height leaves out the button row and 20 pixels more.
  const juce::Rectangle<int> textBounds(bounds.getX() + iconWidth, 30, bounds.getWidth(),
                                        bounds.getHeight() - getAlertWindowButtonHeight() - 20);
  textLayout.draw(g, textBounds.toFloat());
}
