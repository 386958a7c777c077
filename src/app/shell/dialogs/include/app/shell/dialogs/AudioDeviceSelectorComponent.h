#pragma once
// The content of the "Audio Settings" dialog: the real output device the processor plays on, its
// active output channels and its buffer size, over the holder's audio device manager. Devices
// whose name contains "zolva" (the virtual device itself) are not offered, nor are DirectSound
// types; there is no sample-rate control. Choosing a device also tells the virtual device which
// real device the processor plays on, through the output-name writer.

#include <functional>
#include <memory>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace kavet {

// Receives the name of the output device the user chose (empty for none).
using OutputNameWriter = std::function<void(const juce::String& deviceName)>;

// The no-device entry of the device boxes: "<< none >>".
juce::String getNoDeviceString();

struct AudioDeviceSetupDetails {
  juce::AudioDeviceManager* manager = nullptr;
  int minNumInputChannels = 0;
  int maxNumInputChannels = 0;
  int minNumOutputChannels = 0;
  int maxNumOutputChannels = 0;
  bool useStereoPairs = false;
};

// The controls of one device type: output device box, test button, channel list, buffer sizes.
class AudioDeviceSettingsPanel : public juce::Component, private juce::ChangeListener {
 public:
  // The channel list: one row per channel of the current device, ticked when active.
  class ChannelSelectorListBox : public juce::ListBox, private juce::ListBoxModel {
   public:
    enum BoxType { audioInputType = 0, audioOutputType = 1 };

    ChannelSelectorListBox(const AudioDeviceSetupDetails& setupDetails, BoxType boxType, const juce::String& noItems);

    void refresh();
    // Switches a channel on or off within the set-up's limits.
    void flipEnablement(int row);
    int getBestHeight(int maxHeight);

    int getNumRows() override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool rowIsSelected) override;
    void paint(juce::Graphics& g) override;
    void listBoxItemClicked(int row, const juce::MouseEvent& e) override;
    void listBoxItemDoubleClicked(int row, const juce::MouseEvent& e) override;
    void returnKeyPressed(int row) override;

    AudioDeviceSetupDetails setup;
    BoxType type;
    juce::String noItemsMessage;
    juce::StringArray items;

   private:
    bool isActive(int row) const;
  };

  AudioDeviceSettingsPanel(juce::AudioIODeviceType& type, AudioDeviceSetupDetails& setupDetails,
                           bool hideAdvancedOptionsWithButton, OutputNameWriter writer = {});
  ~AudioDeviceSettingsPanel() override;

  void updateAllControls();
  void updateConfig(bool updateOutputDevice, bool updateInputDevice, bool updateBufferSize, bool unused);
  void updateControlPanelButton();
  void addNamesToDeviceBox(juce::ComboBox& box, bool isInputs);
  void resized() override;

  juce::AudioIODeviceType& type;
  AudioDeviceSetupDetails setup;
  std::unique_ptr<juce::ComboBox> outputDeviceDropDown, inputDeviceDropDown, sampleRateDropDown, bufferSizeDropDown;
  std::unique_ptr<juce::Label> outputDeviceLabel, inputDeviceLabel, sampleRateLabel, bufferSizeLabel, inputChanLabel,
      outputChanLabel;
  std::unique_ptr<juce::TextButton> testButton;
  std::unique_ptr<juce::Component> inputLevelMeter;
  std::unique_ptr<juce::TextButton> showUIButton, showAdvancedSettingsButton, resetDeviceButton;
  std::unique_ptr<ChannelSelectorListBox> inputChanList, outputChanList;

 private:
  void changeListenerCallback(juce::ChangeBroadcaster*) override;
  void showCorrectDeviceName(juce::ComboBox* box, bool isInput);
  void showDeviceControlPanel();
  int itemHeight() const;

  OutputNameWriter m_writeOutputName;
};

class AudioDeviceSelectorComponent : public juce::Component, private juce::ChangeListener, private juce::Timer {
 public:
  AudioDeviceSelectorComponent(juce::AudioDeviceManager& deviceManager, int minAudioInputChannels,
                               int maxAudioInputChannels, int minAudioOutputChannels, int maxAudioOutputChannels,
                               bool showMidiInputOptions, bool showMidiOutputSelector, bool showChannelsAsStereoPairs,
                               bool hideAdvancedOptionsWithButton, OutputNameWriter writer = {});
  ~AudioDeviceSelectorComponent() override;

  void updateAllControls();
  void resized() override;

  juce::AudioDeviceManager& deviceManager;
  std::unique_ptr<juce::ComboBox> deviceTypeDropDown;
  std::unique_ptr<juce::Label> deviceTypeDropDownLabel;
  std::unique_ptr<juce::Component> audioDeviceSettingsComp;
  juce::String audioDeviceSettingsCompType;
  int itemHeight = 24;
  const int minOutputChannels, maxOutputChannels, minInputChannels, maxInputChannels;
  const bool showChannelsAsStereoPairs;
  const bool hideAdvancedOptionsWithButton;

 private:
  void changeListenerCallback(juce::ChangeBroadcaster*) override;
  // Started as an idle timer; the selector refreshes on the device manager's change messages only.
  void timerCallback() override {}

  OutputNameWriter m_writeOutputName;
};

}  // namespace kavet
