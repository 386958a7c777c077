#pragma once
// The machine's interface addresses, as the discovery side sees them.

#include <stdexcept>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace utility {

// One address per interface and family, in the kernel's interface order: every IPv4 entry first,
// then the IPv6 entries; adjacent repeats are folded into one. Loopback is included.
std::vector<asio::ip::address> get_interface_addresses();

}  // namespace utility

namespace upnp {
namespace service {

// The interface list could not be read at all (for instance while every descriptor is taken):
// it tells nothing about the addresses.
class AddressesUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Dotted-decimal IPv4 addresses of the interfaces, 127.x.y.z left out, in interface order.
// Throws std::runtime_error "no interface address found" when none is left, and
// AddressesUnreadable "interface list unreadable: <reason>" when the list cannot be read.
std::vector<std::string> get_local_ip_addresses_v4();

// The first of get_local_ip_addresses_v4(); throws std::runtime_error "no interface address".
std::string get_local_ip_address_v4();

}  // namespace service
}  // namespace upnp
