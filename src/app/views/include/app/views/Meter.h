#pragma once
// One output level bar: a pre-rendered colour ramp (green below, green to red above, dark separator
// lines) drawn up to the displayed level. The presenter's timer pushes peaks with setLevel and
// advances the display with refresh.

#include <atomic>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

class Meter : public juce::Component {
 public:
  Meter();
  ~Meter() override;

  // Raises the pending level to the peak limited to 0..1 and shown through the skew. A NaN peak
  // changes nothing; an infinite one counts as full scale.
  void setLevel(float peak);
  // Takes the pending level: the bar jumps up to it at once, otherwise keeps `keep` of its height
  // (falls by 5 % by default). Repaints, and answers true, only when the bar's top moves by a pixel
  // or more: a silent or steady bar costs nothing at the presenter's rate.
  bool refresh(double keep = kFallKeep);
  // What a bar keeps of its height per fall step.
  static constexpr double kFallKeep = 0.95;

  void paint(juce::Graphics& g) override;
  void resized() override;

  // The bar's top in pixels from the meter's top edge, as painted.
  int barTop() const;

  std::unique_ptr<juce::Image> gradientImage;
  std::atomic<float> level{0.0f};
  float displayedLevel = 0.0f;
  juce::Colour midColour;
  juce::Colour topColour;
  juce::Colour bottomColour;
  juce::Colour backgroundColour;
  float skew = 3.0f;
  float rampStart = 0.5f;
};
