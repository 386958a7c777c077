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

#include <jack/jack.h>
#include <juce_audio_devices/juce_audio_devices.h>

namespace jackaudio {

// The type's name as the stored audio set-up records it.
extern const char* const kJackTypeName;
// The program's own client, and the short-lived one a scan opens.
extern const char* const kJackClientName;
extern const char* const kJackScanClientName;

// A port's full name as JACK gives it ("client:port") split into its client's name and its own short
// name at the last ':'; `full` keeps the bytes. A client's name may hold ':' (a Bluetooth sink names
// itself after its address), and PipeWire's JACK library reports a port's short name cut at the first
// ':' of the full name, so it cannot tell them apart: the port names of the graph's nodes hold no ':'.
struct JackPortName {
  juce::String client;
  juce::String port;
  std::string full;
};
JackPortName splitJackPortName(const char* full);

// Each client's name once, in the order of the ports listed; `exclude` left out.
juce::StringArray jackClientNames(const std::vector<JackPortName>& ports, const juce::String& exclude);

// The functions the type calls. The program finds them in whichever JACK library the process loads
// (pw-jack puts PipeWire's first on the library path); a test hands a graph of its own.
struct JackApi {
  decltype(&::jack_client_open) client_open = nullptr;
  decltype(&::jack_client_close) client_close = nullptr;
  decltype(&::jack_activate) activate = nullptr;
  decltype(&::jack_deactivate) deactivate = nullptr;
  decltype(&::jack_get_buffer_size) get_buffer_size = nullptr;
  decltype(&::jack_get_sample_rate) get_sample_rate = nullptr;
  decltype(&::jack_on_info_shutdown) on_info_shutdown = nullptr;
  decltype(&::jack_set_process_callback) set_process_callback = nullptr;
  decltype(&::jack_set_xrun_callback) set_xrun_callback = nullptr;
  decltype(&::jack_set_port_connect_callback) set_port_connect_callback = nullptr;
  decltype(&::jack_set_sample_rate_callback) set_sample_rate_callback = nullptr;
  decltype(&::jack_set_buffer_size_callback) set_buffer_size_callback = nullptr;
  decltype(&::jack_port_register) port_register = nullptr;
  decltype(&::jack_port_unregister) port_unregister = nullptr;
  decltype(&::jack_port_get_buffer) port_get_buffer = nullptr;
  decltype(&::jack_port_name) port_name = nullptr;
  decltype(&::jack_port_connected) port_connected = nullptr;
  decltype(&::jack_port_get_latency_range) port_get_latency_range = nullptr;
  decltype(&::jack_get_ports) get_ports = nullptr;
  decltype(&::jack_connect) connect = nullptr;
  decltype(&::jack_free) free = nullptr;
};

std::unique_ptr<juce::AudioIODeviceType> makeJackDeviceType();
// The type over `api`, which outlives it.
std::unique_ptr<juce::AudioIODeviceType> makeJackDeviceType(const JackApi& api);

}  // namespace jackaudio
