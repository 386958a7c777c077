/*
 * Keeps one look per state and paints the current one as a pill with a handle. The state is the
 * slider's value cast to an int; states holds the looks, and applyState copies one of them into
 * SingleHandleSlider, whose paint works from those copies. A change by the user arrives in
 * sliderValueChanged, which applies the look and then tells the listeners. Code that changes the
 * value without notification, or edits states directly, has to call applyState to bring the look
 * up to date.
 */
#include "app/views/StateSlider.h"

#include <cmath>

#include "app/views/Theme.h"

void SingleHandleSlider::paint(juce::Graphics& g) {
  const int w = juce::jmax(getWidth(), 2) - 2;
  const int h = juce::jmax(getHeight(), 2) - 2;
  const float corner = static_cast<float>(juce::jmin(w, h) / 2);
  const juce::Rectangle<float> track(1.0f, 1.0f, static_cast<float>(w), static_cast<float>(h));

  // trackFillColour shows only in state 0; other states take the theme's active colour whatever
  // their StateInfo says.
  g.setColour(getValue() == 0.0 ? trackFillColour : CustomLnF::PluginCustomLnF().activeColour);
  g.fillRoundedRectangle(track, corner);
  g.setColour(trackOutlineColour);
  g.drawRoundedRectangle(track, corner, static_cast<float>(trackOutlineThickness));

  const int t = trackOutlineThickness;
  const int d = h - 2 * t;
  const double maximum = getMaximum();
  // A single-state slider keeps a range maximum above 0, so the handle maths never divides by 0.
  const double position = maximum > 0.0 ? static_cast<double>(w - h) * getValue() / maximum : 0.0;
  // At 36 by 18 pixels with a track outline of 2: w = 34, h = 16, d = 12. State 0 puts the handle
  // at 2 + 0 + 1 = 3; the last state adds w - h = 18 and puts it at 21, so it ends at 33, just
  // inside the outline.
  const int x = static_cast<int>(static_cast<double>(t) + position + 1.0);
  const int y = t + 1;
  if (d > 0) {
    const juce::Rectangle<float> handle(static_cast<float>(x), static_cast<float>(y), static_cast<float>(d),
                                        static_cast<float>(d));
    g.setColour(handleFillColour);
    g.fillEllipse(handle);
    g.setColour(handleOutlineColour);
    g.drawEllipse(handle, static_cast<float>(handleOutlineThickness));
  }
  if (text.isNotEmpty()) {
    const int inset = static_cast<int>(std::ceil(0.12 * d));
    const int side = juce::jmax(d - 2 * inset, 0);
    g.setColour(textColour);
    g.drawText(text, x + inset, y + inset, side, side, juce::Justification::centred, false);
  }
}

StateSlider::StateInfo::StateInfo()
    : handleOutlineColour(juce::Colours::white),
      handleFillColour(juce::Colours::white),
      trackOutlineColour(juce::Colours::white),
      trackFillColour(juce::Colours::white),
      textColour(CustomLnF::PluginCustomLnF().textColour) {}

StateSlider::StateSlider() {
  slider.setSliderStyle(juce::Slider::LinearBar);
  slider.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
  slider.setRange(0.0, 1.0, 1.0);
  slider.setScrollWheelEnabled(false);
  states.resize(2);
  addAndMakeVisible(slider);
  slider.setValue(0.0, juce::dontSendNotification);
  slider.addListener(this);
}

StateSlider::~StateSlider() { slider.removeListener(this); }

int StateSlider::currentState() const { return static_cast<int>(slider.getValue()); }

void StateSlider::setNumStates(int n) {
  if (n < 1) return;
  // Going from 4 states to 2 while in state 3 moves the value to 1. No listener hears of it, and
  // the look is not reapplied here.
  if (slider.getValue() >= n) slider.setValue(n - 1, juce::dontSendNotification);
  if (n == 1) {
    // The framework refuses an empty range: keep 0..1 and hold the value at 0 without input.
    slider.setRange(0.0, 1.0, 1.0);
    slider.setValue(0.0, juce::dontSendNotification);
    slider.setInterceptsMouseClicks(false, false);
  } else {
    slider.setRange(0.0, static_cast<double>(n - 1), 1.0);
    slider.setInterceptsMouseClicks(true, true);
  }
  // Added states start with the look of the last one; a smaller n drops looks from the end. The
  // fallback covers states, a public member, having been emptied.
  const StateInfo last = states.empty() ? StateInfo() : states.back();
  states.resize(static_cast<size_t>(n), last);
}

// The slider paints from copies, so the current state is applied again after the change; the three
// setters below work the same way.
void StateSlider::setHandleOutlineColour(juce::Colour colour) {
  const int index = currentState();
  for (auto& state : states) state.handleOutlineColour = colour;
  applyState(index);
}

void StateSlider::setHandleFillColour(juce::Colour colour) {
  const int index = currentState();
  for (auto& state : states) state.handleFillColour = colour;
  applyState(index);
}

void StateSlider::setTrackOutlineColour(juce::Colour colour) {
  const int index = currentState();
  for (auto& state : states) state.trackOutlineColour = colour;
  applyState(index);
}

void StateSlider::setTrackFillColour(juce::Colour colour) {
  const int index = currentState();
  for (auto& state : states) state.trackFillColour = colour;
  applyState(index);
}

void StateSlider::applyState(int index) {
  if (index < 0 || index >= static_cast<int>(states.size())) return;
  const StateInfo& state = states[static_cast<size_t>(index)];
  slider.handleOutlineColour = state.handleOutlineColour;
  slider.handleFillColour = state.handleFillColour;
  slider.trackOutlineColour = state.trackOutlineColour;
  slider.trackFillColour = state.trackFillColour;
  slider.textColour = state.textColour;
  slider.text = state.text;
  slider.handleOutlineThickness = state.handleOutlineThickness;
  slider.trackOutlineThickness = state.trackOutlineThickness;
  slider.repaint();
}

void StateSlider::addListener(SliderListener* listener) {
  if (listener != nullptr) listeners.add(listener);
}

void StateSlider::removeListener(SliderListener* listener) { listeners.remove(listener); }

void StateSlider::resized() { slider.setBounds(0, 1, juce::jmax(getWidth(), 0), juce::jmax(getHeight(), 2) - 2); }

void StateSlider::sliderValueChanged(juce::Slider*) {
  const int newState = currentState();
  if (newState >= static_cast<int>(states.size())) {
    // Only a single-state slider has a range beyond its states: its value stays 0.
    slider.setValue(0.0, juce::dontSendNotification);
    return;
  }
  applyState(newState);
  // Newest first; a listener removed by an earlier one's call is not called.
  const auto registered = listeners.getListeners();
  // The loop walks a copy, so a listener may add or remove listeners during the call; one added
  // then is not told of this change.
  for (int i = registered.size(); --i >= 0;)
    if (listeners.contains(registered[i])) registered[i]->sliderStateChanged(this, newState);
}
