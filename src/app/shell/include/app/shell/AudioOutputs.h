#pragma once
// Which output device a first start opens.

#include <juce_core/juce_core.h>

namespace shell {

// The system's default output as the audio system names it (under pipewire-jack a sink's
// description is its JACK client name); empty when there is none or no audio server.
juce::String systemDefaultOutputName();

// Whether a device name is the virtual device (or one of the ALSA devices that follow the default
// output): playing into it would loop the processor's output back into its own input.
bool loopsIntoVirtualDevice(const juce::String& name);

// The default output when it is offered and does not loop back, else the first offered output
// that does not; empty when there is none.
juce::String chooseOutput(const juce::StringArray& offered, const juce::String& defaultOutput);

}  // namespace shell
