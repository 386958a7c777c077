#pragma once
// The program's audio device type over the JACK API (PipeWire's JACK library on a desktop, as
// scripts/run starts the program under pw-jack). A device is a JACK client of the graph: an output
// device one with input ports (a sink's playback ports), named after the client; the program's own
// client registers one port per port of that client and connects them one to one.
//
// Every client and port name comes from whoever made the node, any program of the user's: it becomes
// a framework string only through outside::text, and the bytes JACK gave are kept for the calls
// back into JACK, so that a name in ill-formed UTF-8 is listed with replacement characters and
// still connects.
//
// The library is loaded when the type first scans, not linked: without it the type offers no device.

#include <memory>
#include <string>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

namespace jackaudio {

// The type's name as the stored audio set-up records it.
extern const char* const kJackTypeName;
// The program's own client, and the short-lived one a scan opens.
extern const char* const kJackClientName;
extern const char* const kJackScanClientName;

// A port's full name as JACK gives it ("client:port") split at the first ':'; `full` keeps the bytes.
struct JackPortName {
  juce::String client;
  juce::String port;
  std::string full;
};
JackPortName splitJackPortName(const char* full);

// Each client's name once, in the order of the ports listed; `exclude` left out.
juce::StringArray jackClientNames(const std::vector<JackPortName>& ports, const juce::String& exclude);

std::unique_ptr<juce::AudioIODeviceType> makeJackDeviceType();

}  // namespace jackaudio
