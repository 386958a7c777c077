#pragma once
// A small switch with a fixed number of discrete states: a pill-shaped track with a round handle at
// the left end in state 0 and at the right end in the last state. Each state has its own look.

#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

// The slider that draws the look being shown; it draws nothing visible until a state is applied.
class SingleHandleSlider : public juce::Slider {
 public:
  void paint(juce::Graphics& g) override;

  juce::Colour handleOutlineColour{0x00000000};
  juce::Colour handleFillColour{0x00000000};
  juce::Colour trackOutlineColour{0x00000000};
  juce::Colour trackFillColour{0x00000000};
  juce::Colour textColour{0x00000000};
  juce::String text;
  int handleOutlineThickness = 1;
  int trackOutlineThickness = 1;
};

class StateSlider : public juce::Component, private juce::Slider::Listener {
 public:
  struct StateInfo {
    StateInfo();
    juce::Colour handleOutlineColour;
    juce::Colour handleFillColour;
    juce::Colour trackOutlineColour;
    juce::Colour trackFillColour;
    juce::Colour textColour;
    juce::String text;
    int handleOutlineThickness = 1;
    int trackOutlineThickness = 2;
  };

  class SliderListener {
   public:
    virtual ~SliderListener() = default;
    virtual void sliderStateChanged(StateSlider* slider, int newState) = 0;
  };

  StateSlider();
  ~StateSlider() override;

  // n >= 1 states; a value beyond the last state moves to it without notification. A single state
  // pins the value at 0 and takes no input. Fewer than one state changes nothing.
  void setNumStates(int n);
  void setHandleOutlineColour(juce::Colour colour);
  void setHandleFillColour(juce::Colour colour);
  void setTrackOutlineColour(juce::Colour colour);
  void setTrackFillColour(juce::Colour colour);
  // Shows the look of that state without changing the value or telling anybody; an index outside
  // the states changes nothing.
  void applyState(int index);
  // Ignores a null pointer and a listener already registered. The newest listener is told first.
  void addListener(SliderListener* listener);
  void removeListener(SliderListener* listener);

  void resized() override;

  std::vector<StateInfo> states;
  SingleHandleSlider slider;
  juce::ListenerList<SliderListener> listeners;

 private:
  void sliderValueChanged(juce::Slider* changed) override;
  int currentState() const;
};
