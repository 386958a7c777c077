/*
 * Finds the hardware address of the first network interface whose name matches a pattern and packs
 * it into an integer. The interface list and the compiled regex are held by owners that free them
 * on every way out, including the throws.
 */
#include "core/MacAddress.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <regex.h>
#include <sys/socket.h>

#include <memory>
#include <stdexcept>

#include "log/log.h"

namespace utility {

namespace {

struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

struct RegexHolder {
  regex_t regex;
  // regfree is valid only after a successful regcomp, so a pattern that failed to compile must not
  // reach it.
  bool compiled = false;
  ~RegexHolder() {
    if (compiled) ::regfree(&regex);
  }
};

}  // namespace

uint64_t get_mac_address(const std::string& pattern) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) throw std::runtime_error("Failed to get MAC address");
  std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);

  RegexHolder matcher;
  // An empty pattern accepts every name. The match ignores case and is not anchored, so "eth0"
  // also matches "veth0".
  if (!pattern.empty()) {
    if (::regcomp(&matcher.regex, pattern.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0)
      throw std::runtime_error("Failed to get MAC address");
    matcher.compiled = true;
  }

  // Link-level entries are AF_PACKET on Linux; their sockaddr_ll carries the hardware address.
  // Anything that is not a 6-byte address (tunnels, infiniband) is not a MAC address.
  for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != ETH_ALEN) continue;
    if (matcher.compiled && ::regexec(&matcher.regex, entry->ifa_name, 0, nullptr, 0) != 0) continue;

    const unsigned char* octets = link->sll_addr;
    uint64_t address = 0;
    // The first octet lands in the lowest byte: 01:02:03:04:05:06 becomes 0x060504030201.
    for (int i = 0; i < ETH_ALEN; ++i) address |= uint64_t(octets[i]) << (8 * i);
    ZLOG_DEBUG("MAC address for interface '%s': %02x:%02x:%02x:%02x:%02x:%02x", pattern.c_str(), octets[0], octets[1],
               octets[2], octets[3], octets[4], octets[5]);
    return address;
  }
  throw std::runtime_error("Failed to get MAC address");
}

}  // namespace utility
