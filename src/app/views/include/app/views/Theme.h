#pragma once
// The application's palette and sizes. A plain record with fixed values: every view makes a fresh
// instance where it needs one, so there is no global theme object to keep alive or to change.

#include <juce_graphics/juce_graphics.h>

namespace CustomLnF {

struct PluginCustomLnF {
  juce::Colour textColour{0xffdeeceb};
  juce::Colour backgroundColour{0xff353130};
  juce::Colour accentColour{0xffd6603a};
  juce::Colour panelColour{0xff4c4b50};
  juce::Colour buttonColour{0xff615f6b};
  juce::Colour activeColour{0xff60c3ac};
  juce::Colour extraColour1{0xffdeeceb};
  juce::Colour extraColour2{0xffdeeceb};
  juce::Colour extraColour3{0xffffffff};
  juce::Colour extraColour4{0xffffffff};
  juce::Colour meterColour{0xff66ffb2};
  juce::Colour clipColour{0xffcc0000};
  juce::Colour extraColour5{0xff303030};
  int fontHeight = 18;
  int rowHeight = 25;
  int margin = 10;
  int spacing = 2;
  bool extraFlag = true;
};

}  // namespace CustomLnF
