#pragma once
#include <cstdint>
#include <string>

namespace utility {

// Hardware address of the first network interface whose name the pattern matches (POSIX
// extended regular expression, case ignored, found anywhere in the name; an empty pattern takes
// the first interface). Only interfaces with a 6-byte link-level address count.
// The six octets are packed from the lowest byte up: the octet printed first is bits 0-7 and
// the upper 16 bits are zero.
// Throws std::runtime_error "Failed to get MAC address" when the interfaces cannot be listed, the
// pattern does not compile, or nothing matches.
uint64_t get_mac_address(const std::string& pattern);

}  // namespace utility
