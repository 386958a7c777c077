#pragma once
// The application's look-and-feel: the framework's V4 look with the palette of the theme, the
// embedded typeface for every font, rounded button backgrounds without an outline, a capped text
// button font and a faint warning icon in alert boxes.

#include <atomic>

#include <juce_gui_basics/juce_gui_basics.h>

class PluginCustomLookAndFeel : public juce::LookAndFeel_V4 {
 public:
  // Sets the palette and takes the embedded typeface (resources::makeEmbeddedTypeface).
  PluginCustomLookAndFeel();
  ~PluginCustomLookAndFeel() override;

  // The embedded typeface for every font; the framework's own choice while there is none.
  juce::Typeface::Ptr getTypefaceForFont(const juce::Font& font) override;
  void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                            bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
  juce::Font getTextButtonFont(juce::TextButton& button, int buttonHeight) override;
  void drawAlertBox(juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea,
                    juce::TextLayout& textLayout) override;
  // A caret that blinks only while its field has the keyboard focus (the framework's blinks on a
  // timer that never stops, in every editable field, shown or hidden).
  juce::CaretComponent* createCaretComponent(juce::Component* keyFocusOwner) override;

  juce::Typeface::Ptr typeface;

 private:
  std::atomic<bool> m_reportedMissingTypeface{false};

  JUCE_DECLARE_NON_COPYABLE(PluginCustomLookAndFeel)
};
