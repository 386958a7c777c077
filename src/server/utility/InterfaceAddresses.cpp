#include "server/InterfaceAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

namespace utility {
namespace {

// One address per interface name for the family, in the kernel's list order. getifaddrs lists an
// interface's primary address first, which is the one an address query by name would return.
void collect_family(const ifaddrs* list, int family, std::vector<asio::ip::address>& out) {
  std::set<std::string> seen;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family || entry->ifa_name == nullptr) continue;
    if (!seen.insert(entry->ifa_name).second) continue;
    if (family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, entry->ifa_addr, sizeof sin);
      out.emplace_back(asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)));
    } else {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, entry->ifa_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6.sin6_addr.s6_addr, bytes.size());
      out.emplace_back(asio::ip::address_v6(bytes, sin6.sin6_scope_id));
    }
  }
}

// False, with errno set, when the list cannot be read.
bool read_interface_addresses(std::vector<asio::ip::address>& addresses) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  collect_family(list, AF_INET, addresses);
  collect_family(list, AF_INET6, addresses);
  freeifaddrs(list);
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return true;
}

}  // namespace

std::vector<asio::ip::address> get_interface_addresses() {
  std::vector<asio::ip::address> addresses;
  // An unreadable interface list contributes nothing, as does a family without addresses.
  read_interface_addresses(addresses);
  return addresses;
}

}  // namespace utility

namespace upnp {
namespace service {

std::vector<std::string> get_local_ip_addresses_v4() {
  std::vector<std::string> result;
  std::vector<asio::ip::address> addresses;
  if (!utility::read_interface_addresses(addresses))
    throw AddressesUnreadable(std::string("interface list unreadable: ") + std::strerror(errno));
  for (const auto& address : addresses) {
    if (!address.is_v4()) continue;
    if ((address.to_v4().to_uint() >> 24) == 127) continue;
    result.push_back(address.to_v4().to_string());
  }
  if (result.empty()) throw std::runtime_error("no interface address found");
  return result;
}

std::string get_local_ip_address_v4() {
  try {
    return get_local_ip_addresses_v4().front();
  } catch (const std::runtime_error&) {
    throw std::runtime_error("no interface address");
  }
}

}  // namespace service
}  // namespace upnp
