#pragma once
#include <string>
#include <vector>

namespace machineid {

// The machine's own identifier in the upper-case 8-4-4-4-12 form
// ("3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"), read from /etc/machine-id or, failing that,
// /var/lib/dbus/machine-id. Empty, with a WARNING record, when neither holds an identifier.
std::string getHardwareID();

// The same rule over an explicit list of candidate files, tried in order. A file counts when it
// holds 32 hexadecimal digits, optionally surrounded by white space; anything else is skipped.
std::string getHardwareIDFrom(const std::vector<std::string>& candidates);

}  // namespace machineid
