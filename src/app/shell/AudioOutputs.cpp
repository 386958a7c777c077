#include "app/shell/AudioOutputs.h"

#include "platform/VadRing.h"

namespace shell {

bool loopsIntoVirtualDevice(const juce::String& name) {
  return name == platform::kVadDeviceName || name == platform::kVadDeviceUID || name == "default" ||
         name == "pipewire" || name == "pulse";
}

juce::String chooseOutput(const juce::StringArray& offered, const juce::String& defaultOutput) {
  if (defaultOutput.isNotEmpty() && offered.contains(defaultOutput) && !loopsIntoVirtualDevice(defaultOutput))
    return defaultOutput;
  for (const auto& name : offered) {
    if (!loopsIntoVirtualDevice(name)) return name;
  }
  return {};
}

}  // namespace shell
