#pragma once
// The processor's stable device identifier and the description it announces.
//
// The identifier is an MD5 name-based UUID over the machine's identifier, the host name (without a
// trailing ".local" part) and a fixed tag: the same computer under the same host name always
// presents the same identifier. The model's per-run instance UUID is a different thing.

#include <juce_core/juce_core.h>

#include <string>

namespace deviceidentity {

// The fixed tag that ends the hashed text; changing it changes every device's identifier.
inline constexpr const char* kIdentityTag = "HarthIdP";

// The host name as the identifier uses it: cut before the last ".local" in any letter case, or
// whole when it holds none.
std::string hostNameForIdentity(const std::string& hostName);

// The identifier for a machine identifier and a raw host name: lower-case 8-4-4-4-12 hexadecimal
// with the version-4 and variant bits set. Every byte from 0x80 up is taken as the Latin-1
// character of that value.
juce::String deviceIdentifier(const std::string& hardwareId, const std::string& hostName);

// The system's host name (gethostname into 255 bytes), empty when the call fails.
std::string systemHostName();

// deviceIdentifier over this machine's identifier and host name.
juce::String getUuId();

// What the processor announces about itself.
struct DeviceDescription {
  std::string manufacturer = "Zolva Research";
  std::string name = "Zolva Harth Processor";
  std::string modelName = "Zolva_Harth_Processor";
  int numSpeakers = 2;
  int numMics = 0;
  int numFilterSlots = 8;
};

}  // namespace deviceidentity
