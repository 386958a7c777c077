#pragma once
// The content of the "Custom Channels Config" dialog: the user picks a speaker layout, then chooses
// for each speaker the device output that feeds it, swaps outputs and adds or removes extra
// subwoofers. Nothing applies while the dialog is open: closing it (destroying the view) writes
// the layout document and the routing into the model and resets the processor.

#include <map>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/base/Settings.h"
#include "app/shell/dialogs/LayoutModel.h"

namespace customChannels {

// The routing string: two decimal digits per speaker, its device output; identity by default.
extern const char* const DEFAULT_CHANNEL_ORDER;
// The routing has room for this many speakers.
constexpr int kMaxSpeakers = 36;

class CustomChannelsView;

// One speaker row: its input, its name and the output that feeds it.
class CustomSpeakerComponent : public juce::Component {
 public:
  CustomSpeakerComponent(CustomChannelsView* view, int output, const std::string& name, int associatedInput);
  ~CustomSpeakerComponent() override;

  void paint(juce::Graphics&) override {}
  void resized() override;

  int output;
  juce::String name;
  int groupId = 0;
  juce::String type;
  int associatedInput;
  CustomChannelsView* view;
  juce::ComboBox outputBox;
  juce::Label nameLabel;
  juce::Label inputLabel;
  std::map<juce::String, int> groupTable;

 private:
  void outputChosen();
};

// The scrolled area that holds the rows.
class ViewportContainer : public juce::Component {
 public:
  void paint(juce::Graphics& g) override;
  void resized() override {}
};

class CustomChannelsView : public juce::Component, private juce::Button::Listener {
 public:
  explicit CustomChannelsView(LayoutModel& model);
  ~CustomChannelsView() override;

  void paint(juce::Graphics&) override {}
  void resized() override;

  // The output that the model's routing string gives speaker `index` (0 when it has none).
  int getChannelRouting(int index) const;

  std::shared_ptr<settings::SettingsFile> settings;
  std::vector<std::unique_ptr<CustomSpeakerComponent>> speakers;
  juce::Viewport viewport;
  juce::TextButton addSubwooferButton{"Add Subwoofer"};
  juce::TextButton removeSubwooferButton{"Remove Subwoofer"};
  juce::ComboBox channelSetBox;
  std::vector<juce::AudioChannelSet> channelSets;
  ViewportContainer container;
  juce::Label channelConfigLabel;
  juce::Label outputsLabel;
  LayoutModel& model;
  int lastRemovedOutput = 0;

 private:
  void buttonClicked(juce::Button* button) override;
  void channelSetChosen();
  void addRow(int output, const std::string& name, int associatedInput);
  juce::String document() const;
  void writeDocumentFile(const juce::String& text);
};

}  // namespace customChannels
