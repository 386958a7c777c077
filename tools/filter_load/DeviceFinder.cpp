#include "DeviceFinder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>

#include "core/Utf8.h"

namespace filterload {
namespace {

constexpr const char* kGroup = "239.255.255.250";
constexpr int kSsdpPort = 1900;
constexpr std::size_t kMaxDocument = 64 * 1024;
// The most answers whose descriptions one search fetches (each holds a socket for the fetch).
constexpr std::size_t kMaxAnswers = 1024;

class Socket {
 public:
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      if (m_fd >= 0) ::close(m_fd);
      m_fd = other.m_fd;
      other.m_fd = -1;
    }
    return *this;
  }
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

// The text of the first element called `name` under any namespace prefix ("<name>" or
// "<prefix:name>"), empty when there is none. From each "name>" the walk back to its '<' crosses
// only a prefix, which holds no '>': it never passes the end of an earlier "name>", so a document
// made of nothing but the name costs what its length does.
std::string elementText(const std::string& document, const std::string& name) {
  const std::string wanted = name + ">";
  for (std::size_t at = document.find(wanted); at != std::string::npos; at = document.find(wanted, at + 1)) {
    std::size_t open = std::string::npos;
    if (at > 0 && document[at - 1] == '<') {
      open = at - 1;
    } else if (at > 1 && document[at - 1] == ':') {
      std::size_t from = at - 1;
      while (from > 0 && std::strchr("<> ", document[from - 1]) == nullptr) --from;
      if (from > 0 && from < at - 1 && document[from - 1] == '<') open = from - 1;
    }
    if (open == std::string::npos || document[open + 1] == '/') continue;
    const std::size_t from = at + wanted.size();
    const std::size_t to = document.find('<', from);
    if (to == std::string::npos) return "";
    return trim(document.substr(from, to - from));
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

// One description fetched by a plain HTTP/1.0 GET on a non-blocking socket; every fetch of a
// search advances in one poll loop.
struct Fetch {
  std::string location;
  Url url;
  Socket socket{-1};
  std::string request;
  std::size_t sent = 0;
  bool connected = false;
  bool done = false;
  bool answered = false;  // the server said something whole (whatever it was)
  bool tooLarge = false;  // more than any description of ours: not one of ours
  std::string answer;
  // Where the head ends (npos until it came), how far it was looked for, and the body's length
  // when the head names one.
  std::size_t headEnd = std::string::npos;
  std::size_t searched = 0;
  std::size_t bodyLength = std::string::npos;
};

// The body of a 200 answer; throws when the answer is not one.
std::string body(const Fetch& f) {
  const std::string& answer = f.answer;
  const std::size_t end = answer.find("\r\n\r\n");
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0 && answer.compare(0, 9, "HTTP/1.0 ") != 0)
    throw std::runtime_error("not an HTTP answer from " + f.url.host);
  if (answer.compare(9, 3, "200") != 0 || end == std::string::npos)
    throw std::runtime_error("the description at " + f.url.host + " answered " + answer.substr(9, 3));
  return answer.substr(end + 4);
}

// Whether the answer so far is whole without the connection's end: a server that sends the
// length of its body may keep the connection open after it (as a keep-alive server does). Marks
// an answer whose head announces more than a description of ours holds.
bool whole(Fetch& f) {
  if (f.headEnd == std::string::npos) {
    const std::size_t from = f.searched > 3 ? f.searched - 3 : 0;
    f.headEnd = f.answer.find("\r\n\r\n", from);
    f.searched = f.answer.size();
    if (f.headEnd == std::string::npos) return false;
    const std::string length = headerValue(f.answer.substr(0, f.headEnd + 2), "Content-Length");
    if (length.empty()) return false;
    if (!std::all_of(length.begin(), length.end(), ::isdigit)) return false;  // the end of the connection tells
    if (length.size() > 9) {
      f.tooLarge = true;
      return true;
    }
    f.bodyLength = std::stoul(length);
    if (f.headEnd + 4 + f.bodyLength > kMaxDocument) {
      f.tooLarge = true;
      return true;
    }
  }
  if (f.bodyLength == std::string::npos || f.answer.size() < f.headEnd + 4 + f.bodyLength) return false;
  f.answer.resize(f.headEnd + 4 + f.bodyLength);
  return true;
}

void start(Fetch& f) {
  f.socket = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (f.socket.fd() < 0) {
    f.done = true;
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(f.url.port));
  inet_pton(AF_INET, f.url.host.c_str(), &to.sin_addr);
  f.request = "GET " + f.url.path + " HTTP/1.0\r\nHost: " + f.url.host + ":" + std::to_string(f.url.port) +
              "\r\nConnection: close\r\n\r\n";
  if (::connect(f.socket.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    f.connected = true;
  } else if (errno != EINPROGRESS) {
    f.done = true;
  }
}

// Takes what the socket has for `f`; marks it done when it is finished either way.
void advance(Fetch& f, short revents) {
  if (!f.connected) {
    if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(f.socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      f.done = true;
      return;
    }
    f.connected = true;
  }
  while (f.sent < f.request.size()) {
    const ssize_t n = ::send(f.socket.fd(), f.request.data() + f.sent, f.request.size() - f.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN) f.done = true;
      return;
    }
    f.sent += static_cast<std::size_t>(n);
  }
  if (!(revents & (POLLIN | POLLERR | POLLHUP))) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(f.socket.fd(), buffer, sizeof buffer, 0);
    if (n == 0) {
      f.answered = true;
      f.done = true;
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN) f.done = true;
      return;
    }
    f.answer.append(buffer, static_cast<std::size_t>(n));
    if (whole(f)) {
      f.answered = true;
      f.done = true;
      return;
    }
    if (f.answer.size() > kMaxDocument) {
      f.answered = true;  // far too much: not one of ours, whatever its start holds
      f.tooLarge = true;
      f.done = true;
      return;
    }
  }
}

// Raises the soft limit of open files as far as the hard one allows towards `wanted`: every
// description is fetched at once.
void allowFiles(std::size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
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

Search findDevices(double seconds, double fetchSeconds) {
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
  std::size_t beyond = 0;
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
      if (location.empty() || locations.count(location) != 0) continue;
      if (locations.size() < kMaxAnswers) {
        locations.insert(location);
      } else {
        ++beyond;
      }
    }
  }
  Search found;
  found.notAsked = beyond;
  std::vector<Fetch> fetches;
  for (const std::string& location : locations) {
    Fetch f;
    try {
      f.url = parseUrl(location);
    } catch (const std::exception&) {
      continue;  // not an address of ours
    }
    f.location = location;
    fetches.push_back(std::move(f));
  }
  allowFiles(fetches.size() + 64);
  for (Fetch& f : fetches) start(f);
  const auto fetchDeadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(fetchSeconds);
  for (;;) {
    std::vector<pollfd> polls;
    std::vector<Fetch*> polled;
    for (Fetch& f : fetches) {
      if (f.done) continue;
      const bool writing = !f.connected || f.sent < f.request.size();
      polls.push_back({f.socket.fd(), static_cast<short>(writing ? POLLOUT : POLLIN), 0});
      polled.push_back(&f);
    }
    if (polls.empty()) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(fetchDeadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = ::poll(polls.data(), polls.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; ready > 0 && i < polls.size(); ++i)
      if (polls[i].revents != 0) advance(*polled[i], polls[i].revents);
  }
  for (Fetch& f : fetches) {
    const std::string where = f.url.host + ":" + std::to_string(f.url.port);
    if (!f.answered) {
      (f.answer.empty() ? found.unanswered : found.unfinished).push_back(where);
      continue;
    }
    if (f.tooLarge) continue;  // not one of ours
    try {
      FoundDevice device = parseDescription(body(f));
      device.location = f.location;
      device.host = f.url.host;
      found.devices.push_back(device);
    } catch (const std::exception&) {
      // Not one of ours: other devices on the network answer these searches too.
    }
  }
  return found;
}

std::string summary(const std::vector<std::string>& items, std::size_t shown) {
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < shown; ++i) text += (i == 0 ? "" : ", ") + items[i];
  if (items.size() > shown) text += " ... and " + std::to_string(items.size() - shown) + " more";
  return text;
}

}  // namespace filterload
