#pragma once
// The volume column of the main panel: a rounded panel with one vertical slider. The editor
// attaches the slider to the processor's gain; the view passes every change on to its listeners.

#include <juce_gui_basics/juce_gui_basics.h>

class VolumeControllerView : public juce::Component, private juce::Slider::Listener {
 public:
  class SliderListener {
   public:
    virtual ~SliderListener() = default;
    virtual void sliderVolumeChanged(juce::Slider* slider, float newValue) = 0;
  };

  VolumeControllerView();
  ~VolumeControllerView() override;

  // Ignores a null pointer and a listener already registered. The newest listener is told first.
  void addListener(SliderListener* listener);
  void removeListener(SliderListener* listener);

  void paint(juce::Graphics& g) override;
  void resized() override;
  // The thumb shows whether the view can be used: accent colour when enabled, dark when not.
  void enablementChanged() override;
  void parentHierarchyChanged() override;

  juce::Slider slider;
  juce::ListenerList<SliderListener> listeners;

 private:
  void sliderValueChanged(juce::Slider* changed) override;
  void updateThumbColour();
};
