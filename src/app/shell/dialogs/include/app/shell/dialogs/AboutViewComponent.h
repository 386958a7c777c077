#pragma once
// The burger menu's About and Advanced Settings contents, and the read-only text view of the
// About tabs.

#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/shell/dialogs/ChannelOrderComponent.h"
#include "app/shell/dialogs/LayoutModel.h"

class PluginProcessor;

// An embedded text resource, read-only; an unknown name shows nothing.
class TextResourceDisplayComponent : public juce::Component {
 public:
  explicit TextResourceDisplayComponent(const char* resourceName);
  void resized() override;

  juce::TextEditor editor;
};

class AboutViewComponent : public juce::Component {
 public:
  // address: the device's network address text ("0.0.0.0" without one); uuid: the device identifier.
  AboutViewComponent(const juce::String& address, const juce::String& uuid);

  void resized() override;
  virtual void setLogotype(juce::Image image);
  virtual void setAppName(juce::String text);
  virtual void setAppVersion(juce::String text);

  juce::Label uuidValue;
  juce::Label addressValue;
  bool hasLogotype = false;
  juce::ImageComponent logotype;
  juce::Label versionCaption;
  juce::Label versionValue;
  juce::Label uuidCaption;
  juce::Label addressCaption;
  TextResourceDisplayComponent licensesText{"LicenseThirdParty_txt"};
  TextResourceDisplayComponent eulaText{"EULAZolvaHarth2022_txt"};
  juce::TabbedComponent tabs{juce::TabbedButtonBar::TabsAtTop};

 private:
  juce::Image shownLogotype;
};

// The layout dialogs' view of the running processor and its model.
class ProcessorLayoutModel : public LayoutModel {
 public:
  explicit ProcessorLayoutModel(PluginProcessor& processor);
  juce::String layoutDocument() const override;
  void setLayoutDocument(const juce::String& document) override;
  juce::String routing() const override;
  void setRouting(const juce::String& routing) override;
  juce::AudioChannelSet outputChannelSet() const override;
  int channelIndexForType(const juce::AudioChannelSet& set, juce::AudioChannelSet::ChannelType type) const override;
  juce::var channelMapping() const override;
  void setChannelMapping(const juce::var& mapping) override;
  void rebuildSpeakers() override;
  void announceSpeakersChanged() override;
  void applyLayout() override;
  juce::StringArray activeOutputNames() const override;

  // The audio device manager whose open device names the outputs (the main window's holder).
  juce::AudioDeviceManager* deviceManager = nullptr;

 private:
  PluginProcessor& processor;
};

class AdvancedViewComponent : public juce::Component {
 public:
  // The gain offset sliders stay the editor's, attached to their parameters; the dialog shows them
  // while it is open. The help link's action is the opener's.
  AdvancedViewComponent(PluginProcessor* processor, std::vector<std::shared_ptr<juce::Slider>> gainOffsetSliders);
  ~AdvancedViewComponent() override;

  void paint(juce::Graphics& g) override;
  void resized() override;
  // The reset button's action: the list shows the layout's own channel order.
  void resetChannelOrder();

  juce::Label gainOffsetLabel;
  std::vector<std::shared_ptr<juce::Slider>> sliders;
  std::vector<std::shared_ptr<juce::Label>> sliderLabels;
  juce::Label channelOrderLabel;
  // Declared before the list, which refers to it until it is gone.
  std::unique_ptr<ProcessorLayoutModel> layoutModel;
  std::unique_ptr<ChannelOrderComponent> channelOrder;
  juce::TextButton resetButton{"Reset Channel Order"};
  juce::HyperlinkButton helpLink;
  PluginProcessor* processor;
};
