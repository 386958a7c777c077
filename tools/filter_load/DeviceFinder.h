#pragma once
// Finds devices on the local network the way a calibration tool does: an SSDP search for
// "upnp:rootdevice" on every multicast-capable IPv4 interface, then the description document at
// each answer's LOCATION, whose X_port names the gRPC port.
#include <string>
#include <vector>

namespace filterload {

struct FoundDevice {
  std::string name;      // friendlyName
  std::string location;  // the description's URL
  std::string host;      // the address the description was fetched from
  int grpcPort = 0;
};

// Searches for `seconds` and returns every device whose description names a gRPC port.
std::vector<FoundDevice> findDevices(double seconds);

// The description document's fields (exposed for tests). Throws std::runtime_error on a document
// without a usable port.
FoundDevice parseDescription(const std::string& document);

// The value of one header of an HTTP/SSDP message (case-insensitive name), empty when absent.
std::string headerValue(const std::string& message, const std::string& name);

}  // namespace filterload
