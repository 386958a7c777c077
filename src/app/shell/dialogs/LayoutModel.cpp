/*
 * Lists the names of the current audio device's active output channels in device order, or nothing
 * when no device is open.
 */
#include "app/shell/dialogs/LayoutModel.h"

juce::StringArray activeOutputNames(juce::AudioDeviceManager& deviceManager) {
  juce::StringArray names;
  auto* device = deviceManager.getCurrentAudioDevice();
  if (device == nullptr) return names;
  const juce::StringArray all = device->getOutputChannelNames();
  const juce::BigInteger active = device->getActiveOutputChannels();
  for (int i = 0; i < all.size(); ++i)
    if (active[i]) names.add(all[i]);
  return names;
}
