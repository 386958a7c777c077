#pragma once
// The clip lamp above the level bars: lit red once an output went over full scale, until reset.

#include <juce_gui_basics/juce_gui_basics.h>

class ClipIndicator : public juce::Component {
 public:
  ClipIndicator();
  ~ClipIndicator() override;

  void setClipped(bool isClipped);

  void paint(juce::Graphics& g) override;
  void resized() override;

  juce::Colour outlineColour;
  juce::Colour clipColour;
  bool clipped = false;
};
