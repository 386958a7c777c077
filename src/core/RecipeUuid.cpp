/*
 * Turns a recipe into a device UUID string. Either a command's trimmed output is taken as the UUID
 * itself, or a SHA-256 over manufacturer, model name and a seed command's output or an interface's
 * MAC address is rendered in UUID form. Both routes end in the same format check, and a failed
 * command or check throws std::runtime_error.
 */
#include "core/RecipeUuid.h"

#include <cctype>
#include <cstdint>
#include <stdexcept>

#include "core/ExecCommand.h"
#include "core/MacAddress.h"
#include "core/SHA256.h"
#include "log/log.h"

namespace identity {

namespace {

std::string trim(const std::string& text, const std::string& characters) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

std::string runRecipeCommand(const char* what, const std::string& command) {
  ZLOGS_DEBUG(what << " > " << command);
  std::string output;
  const int result = utils::execCommand(command, &output);
  if (result != 0) {
    throw std::runtime_error(std::string("Uuid ") + what + " '" + command +
                             "' failed to execute, code = " + std::to_string(result));
  }
  ZLOGS_DEBUG("< " << output);
  return output;
}

}  // namespace

std::string render_uuid(const unsigned char* bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping; only the first 16 bytes are
    // read, so a longer digest is cut.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

bool isValidDeviceUuid(const std::string& text) {
  for (size_t pos : {8u, 13u, 18u, 23u}) {
    // The size test comes first, so short or empty text fails without an out-of-range read.
    if (pos >= text.size() || text[pos] != '-') return false;
  }
  size_t hexDigits = 0;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) ++hexDigits;
  }
  return hexDigits == 32;
}

std::string deriveDeviceIdentifier(const std::string& manufacturer, const std::string& modelName,
                                   const UuidRecipe& recipe) {
  std::string candidate;
  // cmd wins over seed, and seed over network_interface.
  if (!recipe.cmd.empty()) {
    candidate = trim(runRecipeCommand("cmd", recipe.cmd), "\t\n\v\f\r ");
  } else if (recipe.seed.empty() && recipe.network_interface.empty()) {
    throw std::runtime_error("No means of getting a device uuid has been specified.");
  } else {
    SHA256 hash;
    hash.init();
    // The order and exact bytes hashed fix the identifier: changing either gives the same device
    // another UUID.
    hash.update(manufacturer);
    hash.update(modelName);
    if (!recipe.seed.empty()) {
      // The seed's output is the material exactly as printed, trailing newline included.
      hash.update(runRecipeCommand("seed", recipe.seed));
    } else {
      const uint64_t address = utility::get_mac_address(recipe.network_interface);
      unsigned char octets[6];
      // Lowest byte first, by shifts, so host byte order has no effect: 0x010203040506 is hashed
      // as 06 05 04 03 02 01.
      for (int i = 0; i < 6; ++i) octets[i] = static_cast<unsigned char>(address >> (8 * i));
      hash.update(octets, sizeof octets);
    }
    unsigned char digest[SHA256::DIGEST_SIZE];
    hash.final(digest);
    candidate = render_uuid(digest);
  }
  ZLOGS_DEBUG("Uuid: " << candidate);
  if (!isValidDeviceUuid(candidate)) throw std::runtime_error("Device uuid is invalid: " + candidate);
  return candidate;
}

}  // namespace identity
