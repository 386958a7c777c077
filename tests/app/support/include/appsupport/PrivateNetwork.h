#pragma once
// A private network for a test program: the whole process moves into a network namespace of its
// own, with only a loopback interface, before any thread starts. Servers the tests start
// (gRPC, description, discovery announcements, REST) then reach nobody outside the program.
//
//   static const bool s_privateNetwork = apptest::enterPrivateNetwork();   // file scope
//
// Tests that need it skip when it failed (it needs root or CAP_SYS_ADMIN).

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace apptest {

inline bool& privateNetworkEntered() {
  static bool entered = false;
  return entered;
}

inline bool enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  privateNetworkEntered() = up;
  return up;
}

// A TCP port that was free a moment ago (on every address).
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace apptest
