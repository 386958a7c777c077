#include "DeviceFinder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>

namespace filterload {
namespace {

constexpr const char* kGroup = "239.255.255.250";
constexpr int kSsdpPort = 1900;
constexpr std::size_t kMaxDocument = 64 * 1024;

class Socket {
 public:
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string elementText(const std::string& document, const std::string& name) {
  // The element under any namespace prefix: "<name>" or "<prefix:name>".
  std::size_t at = 0;
  while ((at = document.find(name + ">", at)) != std::string::npos) {
    const std::size_t open = document.rfind('<', at);
    if (open != std::string::npos && document[open + 1] != '/' &&
        document.find_first_of("> ", open) == at + name.size()) {
      const std::size_t from = at + name.size() + 1;
      const std::size_t to = document.find('<', from);
      if (to == std::string::npos) return "";
      return trim(document.substr(from, to - from));
    }
    at += name.size();
  }
  return "";
}

struct Url {
  std::string host;
  int port = 80;
  std::string path = "/";
};

Url parseUrl(const std::string& text) {
  const std::string scheme = "http://";
  if (lower(text.substr(0, scheme.size())) != scheme) throw std::runtime_error("not an http address: " + text);
  Url url;
  const std::size_t slash = text.find('/', scheme.size());
  const std::string authority =
      text.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
  if (slash != std::string::npos) url.path = text.substr(slash);
  const std::size_t colon = authority.rfind(':');
  url.host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit))
      throw std::runtime_error("bad port in " + text);
    url.port = std::stoi(port);
  }
  in_addr address{};
  if (inet_pton(AF_INET, url.host.c_str(), &address) != 1 || url.port < 1 || url.port > 65535)
    throw std::runtime_error("not an IPv4 address and port: " + text);
  return url;
}

// A plain HTTP/1.0 GET with a deadline; the body of a 200 answer.
std::string httpGet(const Url& url, double seconds) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(url.port));
  inet_pton(AF_INET, url.host.c_str(), &to.sin_addr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto waitFor = [&](short events) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s.fd(), events, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      throw std::runtime_error("no answer from " + url.host + ":" + std::to_string(url.port));
  };
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) throw std::runtime_error("cannot connect to " + url.host + ": " + std::strerror(errno));
    waitFor(POLLOUT);
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) throw std::runtime_error("cannot connect to " + url.host + ": " + std::strerror(error));
  }
  const std::string request = "GET " + url.path + " HTTP/1.0\r\nHost: " + url.host + ":" + std::to_string(url.port) +
                              "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    waitFor(POLLOUT);
    const ssize_t n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) throw std::runtime_error("cannot send to " + url.host);
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  for (;;) {
    waitFor(POLLIN);
    const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN) continue;
      throw std::runtime_error("cannot read from " + url.host);
    }
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.size() > kMaxDocument) throw std::runtime_error("the description at " + url.host + " is too large");
  }
  const std::size_t end = answer.find("\r\n\r\n");
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0 && answer.compare(0, 9, "HTTP/1.0 ") != 0)
    throw std::runtime_error("not an HTTP answer from " + url.host);
  if (answer.compare(9, 3, "200") != 0 || end == std::string::npos)
    throw std::runtime_error("the description at " + url.host + " answered " + answer.substr(9, 3));
  return answer.substr(end + 4);
}

std::vector<in_addr> interfaceAddresses() {
  std::vector<in_addr> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    addresses.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
  }
  freeifaddrs(list);
  return addresses;
}

}  // namespace

std::string headerValue(const std::string& message, const std::string& name) {
  const std::string wanted = lower(name) + ":";
  std::size_t at = 0;
  while (at < message.size()) {
    std::size_t end = message.find('\n', at);
    if (end == std::string::npos) end = message.size();
    const std::string line = message.substr(at, end - at);
    if (lower(line.substr(0, wanted.size())) == wanted) return trim(line.substr(wanted.size()));
    at = end + 1;
  }
  return "";
}

FoundDevice parseDescription(const std::string& document) {
  FoundDevice device;
  device.name = elementText(document, "friendlyName");
  const std::string port = elementText(document, "X_port");
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit))
    throw std::runtime_error("the description names no gRPC port");
  device.grpcPort = std::stoi(port);
  if (device.grpcPort < 1 || device.grpcPort > 65535)
    throw std::runtime_error("the description's gRPC port is " + port);
  return device;
}

std::vector<FoundDevice> findDevices(double seconds) {
  std::vector<Socket> sockets;
  const std::string search = std::string("M-SEARCH * HTTP/1.1\r\nHOST: ") + kGroup + ":" + std::to_string(kSsdpPort) +
                             "\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: upnp:rootdevice\r\n\r\n";
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kSsdpPort);
  inet_pton(AF_INET, kGroup, &group.sin_addr);
  for (const in_addr& address : interfaceAddresses()) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) continue;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) continue;
    if (setsockopt(s.fd(), IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) != 0) continue;
    // Twice, as UDP may drop one.
    for (int i = 0; i < 2; ++i)
      ::sendto(s.fd(), search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    sockets.push_back(std::move(s));
  }
  std::set<std::string> locations;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!sockets.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::vector<pollfd> polls;
    for (const Socket& s : sockets) polls.push_back({s.fd(), POLLIN, 0});
    if (::poll(polls.data(), polls.size(), static_cast<int>(left.count())) <= 0) break;
    for (const pollfd& p : polls) {
      if (!(p.revents & POLLIN)) continue;
      char buffer[4096];
      const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      const std::string answer(buffer, static_cast<std::size_t>(n));
      if (answer.compare(0, 12, "HTTP/1.1 200") != 0) continue;
      const std::string location = headerValue(answer, "LOCATION");
      if (!location.empty() && locations.size() < 64) locations.insert(location);
    }
  }
  std::vector<FoundDevice> devices;
  for (const std::string& location : locations) {
    try {
      const Url url = parseUrl(location);
      FoundDevice device = parseDescription(httpGet(url, 3.0));
      device.location = location;
      device.host = url.host;
      devices.push_back(device);
    } catch (const std::exception&) {
      // Not one of ours, or gone: other devices on the network answer these searches too.
    }
  }
  return devices;
}

}  // namespace filterload
