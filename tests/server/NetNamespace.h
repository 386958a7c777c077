#pragma once
// Network tests that need interfaces run in a network namespace of their own, so they never touch
// the machine's network and never meet another test's sockets (the SSDP port is fixed).
//
// ctest runs every test case in a process of its own; the calling thread enters the namespace and
// every thread it starts afterwards (servers, I/O contexts) inherits it.

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace servertest {

inline std::string ipTool() { return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

inline void shell(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Enters a fresh namespace holding only loopback, brought up. Returns why it could not, or "".
inline std::string enterFreshNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  try {
    shell(ipTool() + " link set lo up");
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// va 10.77.0.1/24 and vb 10.77.0.2/24, the two ends of one veth pair, with multicast routed by va.
inline void addVethPair() {
  const auto ip = ipTool();
  shell(ip + " link add va type veth peer name vb");
  shell(ip + " link set va up");
  shell(ip + " link set vb up");
  shell(ip + " addr add 10.77.0.1/24 dev va");
  shell(ip + " addr add 10.77.0.2/24 dev vb");
  shell(ip + " route add 224.0.0.0/4 dev va");
}

}  // namespace servertest

#define ZHP_ENTER_PRIVATE_NETWORK()                                                                     \
  do {                                                                                                  \
    const std::string zhpWhy = ::servertest::enterFreshNetworkNamespace();                              \
    if (!zhpWhy.empty()) GTEST_SKIP() << "needs a private network namespace (run as root): " << zhpWhy; \
  } while (0)
