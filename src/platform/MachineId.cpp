#include "platform/MachineId.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include "log/log.h"

namespace machineid {

namespace {

// 32 hexadecimal digits with optional white space around them, as systemd and D-Bus write it.
// Returns the digits in upper case, or the empty text when the content is anything else
// (an empty file, "uninitialized", a truncated write).
std::string parseMachineId(const std::string& content) {
  const char* space = " \t\n\v\f\r";
  const auto first = content.find_first_not_of(space);
  if (first == std::string::npos) return {};
  const auto last = content.find_last_not_of(space);
  const std::string digits = content.substr(first, last - first + 1);
  if (digits.size() != 32) return {};
  std::string upper;
  upper.reserve(digits.size());
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return upper;
}

std::string renderGroups(const std::string& digits) {
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20, 12);
}

}  // namespace

std::string getHardwareIDFrom(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    // A machine identifier is 33 bytes; reading a little more is enough to tell a valid file
    // from one that holds something else, without slurping whatever a wrong path points at.
    std::string content(128, '\0');
    in.read(&content[0], static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<size_t>(in.gcount()));
    const std::string digits = parseMachineId(content);
    if (!digits.empty()) return renderGroups(digits);
    ZLOGS_DEBUG("No machine identifier in '" << path << "'");
  }
  std::string tried;
  for (const auto& path : candidates) tried += (tried.empty() ? "" : ", ") + path;
  ZLOGS_WARNING("No readable machine identifier (tried " << tried << ")");
  return {};
}

std::string getHardwareID() { return getHardwareIDFrom({"/etc/machine-id", "/var/lib/dbus/machine-id"}); }

}  // namespace machineid
