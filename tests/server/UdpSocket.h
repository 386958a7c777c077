/*
 * Wraps one IPv4 UDP descriptor, opened by the constructor and closed by the destructor, so that a
 * test can hear multicast traffic or send datagrams of its own. A listener binds its port and then
 * joins the group once for each interface it should hear. Receiving waits in poll and turns one
 * datagram into text and sender, and the NOTIFY collector repeats that until a deadline, dropping
 * other messages.
 */
#pragma once
// A plain UDP socket for the SSDP tests: bind, join a group, pick the multicast interface, send,
// and receive with a time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace servertest {

inline sockaddr_in endpoint(const std::string& address, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
  return sin;
}

struct Datagram {
  std::string text;
  std::string from;
  std::uint16_t port = 0;
};

class UdpSocket {
 public:
  UdpSocket() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() { ::close(m_fd); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void bind(const std::string& address, std::uint16_t port, bool reuse = true) {
    // The option is set before the bind because it has no effect on that bind afterwards; with it,
    // several sockets can share a multicast port.
    const int on = reuse ? 1 : 0;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto sin = endpoint(address, port);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) throw std::runtime_error("bind");
  }
  void join(const std::string& group, const std::string& interfaceAddress) {
    ip_mreq request{};
    ::inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
    ::inet_pton(AF_INET, interfaceAddress.c_str(), &request.imr_interface);
    if (::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
      throw std::runtime_error("join");
  }
  void multicastInterface(const std::string& interfaceAddress) {
    in_addr address{};
    ::inet_pton(AF_INET, interfaceAddress.c_str(), &address);
    ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address);
  }
  void sendTo(const std::string& bytes, const std::string& address, std::uint16_t port) {
    auto sin = endpoint(address, port);
    ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  }
  // The next datagram within the limit, or none (empty text and port 0).
  Datagram receive(std::chrono::milliseconds limit) {
    pollfd pfd{m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return {};
    // Larger than the largest UDP payload over IPv4, so no datagram is cut short.
    char buffer[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return {};
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    // The explicit length keeps zero bytes inside the payload. The port is turned back to host
    // order.
    return {std::string(buffer, static_cast<std::size_t>(n)), text, ntohs(from.sin_port)};
  }
  // Every NOTIFY that arrives within the limit.
  std::vector<std::string> notifications(std::chrono::milliseconds limit) {
    std::vector<std::string> found;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // The time left is worked out anew each round, so a stream of other datagrams does not
      // prolong the wait.
      auto d = receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (d.text.rfind("NOTIFY", 0) == 0) found.push_back(d.text);
    }
    return found;
  }

 private:
  int m_fd;
};

}  // namespace servertest
