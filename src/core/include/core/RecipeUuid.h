#pragma once
#include <string>

// Derivation of the device identifier for descriptions that leave it to the SDK.
namespace identity {

// The "deviceInfo/uuid" object of a device description: each member optional.
struct UuidRecipe {
  std::string cmd;                // prints the identifier itself (trimmed)
  std::string seed;               // prints the hash material (taken as printed)
  std::string network_interface;  // pattern of the interface whose hardware address is the material
};

// The first 16 bytes as a UUID text: lower-case hex in 8-4-4-4-12 groups, no version bits set.
std::string render_uuid(const unsigned char* bytes);

// '-' at positions 8, 13, 18 and 23 and exactly 32 hexadecimal digits in all.
bool isValidDeviceUuid(const std::string& text);

// Runs the recipe and returns a validated identifier: "cmd" when given, otherwise SHA-256 over
// manufacturer, model name and the material of "seed" (preferred) or "network_interface".
// Throws std::runtime_error:
//   "Uuid cmd '<cmd>' failed to execute, code = <n>"
//   "No means of getting a device uuid has been specified."
//   "Uuid seed '<seed>' failed to execute, code = <n>"
//   "Failed to get MAC address" (from the interface lookup)
//   "Device uuid is invalid: <candidate>"
std::string deriveDeviceIdentifier(const std::string& manufacturer, const std::string& modelName,
                                   const UuidRecipe& recipe);

}  // namespace identity
