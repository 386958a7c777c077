/*
 * Picks the output device to play through. The system's default wins when it is offered and does
 * not loop back; otherwise the first offered name that does not loop back is taken.
 */
#include "app/shell/AudioOutputs.h"

#include <exception>

#include "app/base/OutsideText.h"
#include "vad/AudioSystem.h"
#include "log/log.h"
#include "platform/VadRing.h"

namespace shell {

// A missing audio system, device 0 and an exception all end as an empty name, which chooseOutput
// treats as no default.
juce::String systemDefaultOutputName() {
  try {
    const auto system = vad::audiosystem::systemAudioSystem();
    if (system == nullptr) return {};
    const auto device = system->defaultOutputDevice();
    return device == 0 ? juce::String() : outside::text(system->copyObjectName(device));
  } catch (const std::exception& e) {
    ZLOG_WARNING("The default output cannot be read: %s", e.what());
    return {};
  }
}

bool loopsIntoVirtualDevice(const juce::String& name) {
  return name == platform::kVadDeviceName || name == platform::kVadDeviceUID || name == "default" ||
         name == "pipewire" || name == "pulse";
}

// With "default" and "HDMI" offered and "default" as the system's output, this returns "HDMI";
// empty when nothing offered qualifies.
juce::String chooseOutput(const juce::StringArray& offered, const juce::String& defaultOutput) {
  if (defaultOutput.isNotEmpty() && offered.contains(defaultOutput) && !loopsIntoVirtualDevice(defaultOutput))
    return defaultOutput;
  for (const auto& name : offered) {
    if (!loopsIntoVirtualDevice(name)) return name;
  }
  return {};
}

}  // namespace shell
