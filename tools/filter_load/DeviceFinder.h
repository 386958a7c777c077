#pragma once
// Finds devices on the local network the way a calibration tool does: an SSDP search for
// "upnp:rootdevice" on every multicast-capable IPv4 interface, then the description document at
// each answer's LOCATION, whose X_port names the gRPC port.
#include <cstddef>
#include <string>
#include <vector>

#include "core/Utf8.h"

namespace filterload {

struct FoundDevice {
  std::string name;      // friendlyName
  std::string location;  // the description's URL
  std::string host;      // the address the description was fetched from
  int grpcPort = 0;
};

struct Search {
  std::vector<FoundDevice> devices;  // every device whose description names a gRPC port
  // The answers whose description server said nothing within the fetch deadline, or whose address
  // could not be reached: "HOST:PORT", in the order of their addresses.
  std::vector<std::string> unanswered;
  // Those that began an answer but did not end it within the deadline (neither closing the
  // connection nor completing the length they announced).
  std::vector<std::string> unfinished;
  std::size_t notAsked = 0;  // answers beyond the most this search fetches
};

// Searches for `seconds`, then fetches every answer's description at once, all of them within
// one deadline of `fetchSeconds`: a slow or silent description server holds up nothing but
// itself.
Search findDevices(double seconds, double fetchSeconds = 3.0);

// Bytes from the network as a terminal may show them (the same rule as the program's log).
using utils::printable;

// How many characters of a device's name are printed.
constexpr std::size_t kPrintedNameMost = 64;

// Items of a list as a line shows them: at most `shown` of them, then how many more there are
// ("a, b, c ... and 361 more").
std::string summary(const std::vector<std::string>& items, std::size_t shown = 3);

// The description document's fields (exposed for tests). Throws std::runtime_error on a document
// without a usable port.
FoundDevice parseDescription(const std::string& document);

// The value of one header of an HTTP/SSDP message (case-insensitive name), empty when absent.
std::string headerValue(const std::string& message, const std::string& name);

}  // namespace filterload
