#pragma once
// The content of the "Global Settings" dialog: eight entries of the application settings file. The
// view reads and writes its own settings object; the parts that use the entries read them at the
// next start, as the footer says.

#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/base/Settings.h"
#include "app/shell/dialogs/PictureChooser.h"

namespace juce {
class AudioProcessor;
}

class ConfigView : public juce::Component, private juce::FilenameComponentListener {
 public:
  // The processor is kept for the dialog's owner; the view itself talks to no other part.
  explicit ConfigView(juce::AudioProcessor* processor = nullptr);
  ~ConfigView() override;

  void resized() override;

  juce::Label chooserLabel;
  std::shared_ptr<settings::SettingsFile> settings;
  juce::String imagePath;
  std::unique_ptr<PictureChooser> imageChooser;
  juce::ToggleButton lfeToggle;
  juce::Label lfeLabel;
  juce::ToggleButton customNameToggle;
  juce::Label customNameLabel;
  juce::ToggleButton bypassToggle;
  juce::Label bypassLabel;
  juce::Label restPortField;
  juce::Label restPortLabel;
  juce::ToggleButton scalingToggle;
  juce::Label scalingLabel;
  juce::ComboBox gainChannelBox;
  juce::Label gainLabel;
  std::unique_ptr<juce::XmlElement> gainDocument;
  std::vector<juce::String> channelNames;
  juce::Label gainValueField;
  std::unique_ptr<juce::XmlElement> delayDocument;
  juce::ComboBox delayChannelBox;
  juce::Label delayValueField;
  juce::Label delayLabel;
  juce::HyperlinkButton helpLink;
  juce::Label footer;
  juce::AudioProcessor* processor = nullptr;

 private:
  // Which table a value field edits, and the sign rule its numbers follow.
  struct Table {
    juce::ComboBox& box;
    juce::Label& field;
    std::unique_ptr<juce::XmlElement>& document;
    const char* key;
    bool allowPositive;  // delays: >= 0; gains: <= 0
  };

  void filenameComponentChanged(juce::FilenameComponent* changed) override;
  void readTable(const char* key, const char* rootTag, std::unique_ptr<juce::XmlElement>& document);
  void valueEdited(const Table& table);
  void channelChosen(const Table& table);
  void portEdited();
  Table gainTable();
  Table delayTable();
};
