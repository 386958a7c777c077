#pragma once
// What the layout dialogs (custom channel layout, channel order) need of the application: the
// model's layout strings and channel order, the current output layout, and the processor's reset.
// The program implements it over the processor and the holder's audio device manager.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_devices/juce_audio_devices.h>

class LayoutModel {
 public:
  virtual ~LayoutModel() = default;

  // The custom channel layout document (JSON text) and the output routing string, as the
  // processor keeps them in its state.
  virtual juce::String layoutDocument() const = 0;
  virtual void setLayoutDocument(const juce::String& document) = 0;
  virtual juce::String routing() const = 0;
  virtual void setRouting(const juce::String& routing) = 0;

  // The output layout in use and the model's position of a channel type within a layout (the
  // user's stored order when there is one, else the layout's own).
  virtual juce::AudioChannelSet outputChannelSet() const = 0;
  virtual int channelIndexForType(const juce::AudioChannelSet& set, juce::AudioChannelSet::ChannelType type) const = 0;

  // The stored channel orders: an array of [layout description, order text] pairs.
  virtual juce::var channelMapping() const = 0;
  virtual void setChannelMapping(const juce::var& mapping) = 0;

  // Rebuilds the device's speaker list from the output layout, and tells every listener of the
  // model's speaker flag that it changed.
  virtual void rebuildSpeakers() = 0;
  virtual void announceSpeakersChanged() = 0;

  // Tells the host that the processor state changed and resets the processor, which applies the
  // stored layout and routing.
  virtual void applyLayout() = 0;

  // The names of the active output channels of the audio device in use, in channel order.
  virtual juce::StringArray activeOutputNames() const = 0;
};

// The names of the active output channels of the device the manager has open (none without one).
juce::StringArray activeOutputNames(juce::AudioDeviceManager& deviceManager);
