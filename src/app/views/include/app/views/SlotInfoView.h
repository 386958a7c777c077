#pragma once
// The details of the selected filter slot: date, description, per-speaker gains and delays, the
// delete and "Calibrate" buttons and the two compensation toggles; or, with no stored slot
// selected, a hint to calibrate.

#include <juce_gui_basics/juce_gui_basics.h>

class SlotInfoView : public juce::Component {
 public:
  SlotInfoView();
  ~SlotInfoView() override;

  // Shows the details of a stored slot (true) or the hint to calibrate (false).
  void setShow(bool visible);
  // Sets the calibration tool's progress line; a long one (a failure with its reason) makes the
  // label taller so that every word is shown at full width.
  void setProgressText(const juce::String& text);

  void paint(juce::Graphics& g) override;
  void resized() override;

  juce::TextEditor descriptionEditor;
  juce::Label dateValueLabel;
  juce::Label delayValueLabel;
  juce::Label gainValueLabel;
  juce::ImageButton deleteButton;
  juce::ToggleButton delayCompensationToggle{" Delay Compensation"};
  juce::ToggleButton gainCompensationToggle{" Gain Compensation"};
  juce::TextEditor channelInfoEditor;
  juce::TextButton calibrateButton{"Calibrate"};
  juce::Label progressLabel;
  juce::Label dateCreatedLabel;
  juce::Label filterDescriptionLabel;
  juce::Label noFilterLabel;
  bool show = true;

 private:
  void layoutProgressLabel();
};
