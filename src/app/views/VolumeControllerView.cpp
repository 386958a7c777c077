#include "app/views/VolumeControllerView.h"

#include "app/views/Theme.h"

VolumeControllerView::VolumeControllerView() {
  slider.setSliderStyle(juce::Slider::LinearVertical);
  slider.setTextBoxStyle(juce::Slider::TextBoxBelow, true, 60, 20);
  addAndMakeVisible(slider);
  slider.addListener(this);
  updateThumbColour();
}

VolumeControllerView::~VolumeControllerView() { slider.removeListener(this); }

void VolumeControllerView::addListener(SliderListener* listener) {
  if (listener != nullptr) listeners.add(listener);
}

void VolumeControllerView::removeListener(SliderListener* listener) { listeners.remove(listener); }

void VolumeControllerView::paint(juce::Graphics& g) {
  g.setColour(CustomLnF::PluginCustomLnF().panelColour);
  g.fillRoundedRectangle(getLocalBounds().toFloat(), 10.0f);
}

void VolumeControllerView::resized() {
  const int w = getWidth();
  slider.setBounds(28 - w / 2, 10, w - 10, getHeight() - 10);
}

// The colour is set here rather than in paint: a slider rebuilds its text box when a colour
// changes, which would repaint the view again.
void VolumeControllerView::enablementChanged() { updateThumbColour(); }

void VolumeControllerView::parentHierarchyChanged() { updateThumbColour(); }

void VolumeControllerView::updateThumbColour() {
  const CustomLnF::PluginCustomLnF theme;
  const juce::Colour wanted = isEnabled() ? theme.accentColour : theme.backgroundColour;
  if (!slider.isColourSpecified(juce::Slider::thumbColourId) ||
      slider.findColour(juce::Slider::thumbColourId) != wanted) {
    slider.setColour(juce::Slider::thumbColourId, wanted);
  }
}

void VolumeControllerView::sliderValueChanged(juce::Slider*) {
  const float value = static_cast<float>(slider.getValue());
  // Newest first; a listener removed by an earlier one's call is not called.
  const auto registered = listeners.getListeners();
  for (int i = registered.size(); --i >= 0;)
    if (listeners.contains(registered[i])) registered[i]->sliderVolumeChanged(&slider, value);
}
