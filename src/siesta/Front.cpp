// The public side of the server: one thread that accepts on the public address, waits for each
// connection's request head within a deadline and a size bound, and then relays the connection's
// bytes both ways to the HTTP layer, which listens on a loopback port of its own. The HTTP layer
// would hold a connection that never completes its head for good, one descriptor each; here such a
// connection costs a bounded buffer until its deadline, and one peer holds few of them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "ServerInternal.h"
#include "log/log.h"

namespace siesta {
namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// What is read of a connection before its request head is complete; a longer head is closed.
constexpr size_t kMaxHead = 0x10000;
// What waits in each direction of a relayed connection; beyond it the sender is read no further.
constexpr size_t kRelayBuffer = 0x10000;
// Connections of one peer address that have not yet sent a whole request head; a newer one closes
// the oldest, so that a client sharing the address with a flood still gets through. A client that
// opens a hundred websockets at once has them accepted before their heads arrive.
constexpr size_t kHeadsPerPeer = 128;
// Connections of one peer address in all; a newer one is closed at once.
constexpr size_t kConnectionsPerPeer = 256;
// How long accepting pauses when the process has no descriptor to spare.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);

constexpr uint64_t kListenerTag = ~uint64_t{0};
constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;

std::string peerOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in6))
      inet_ntop(AF_INET, in6.s6_addr + 12, text, sizeof text);
    else
      inet_ntop(AF_INET6, &in6, text, sizeof text);
  }
  return text;
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

class FrontImpl : public Front {
 public:
  FrontImpl(int listener, uint16_t backendPort, std::chrono::milliseconds headDeadline)
      : m_listener(listener), m_backendPort(backendPort), m_headDeadline(headDeadline.count()) {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wake < 0) {
      const int error = errno;
      cleanup();
      throw std::runtime_error(std::string("siesta front: ") + std::strerror(error));
    }
    watch(m_listener, kListenerTag, EPOLLIN | EPOLLET);
    watch(m_wake, kWakeTag, EPOLLIN);
    m_thread = std::thread([this] { run(); });
  }

  ~FrontImpl() override {
    const uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof one);
    m_thread.join();
    for (auto& [id, c] : m_connections) {
      if (c.client >= 0) close(c.client);
      if (c.backend >= 0) close(c.backend);
    }
    cleanup();
  }

  void setHeadDeadline(std::chrono::milliseconds deadline) override { m_headDeadline = deadline.count(); }

 private:
  struct Connection {
    int client = -1;
    int backend = -1;
    std::string peer;
    bool headDone = false;
    bool connecting = false;
    bool clientEof = false;
    bool backendShut = false;
    bool backendEof = false;
    size_t scanned = 0;
    Clock::time_point deadline;
    std::string up;    // from the client, the head first
    std::string down;  // to the client
  };

  void cleanup() {
    if (m_epoll >= 0) close(m_epoll);
    if (m_wake >= 0) close(m_wake);
    close(m_listener);
  }

  void watch(int fd, uint64_t tag, uint32_t events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
  }

  void run() {
    epoll_event events[64];
    for (;;) {
      int timeout = -1;
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      if (!m_deadlines.empty()) next = m_deadlines.begin()->first;
      if (m_acceptPaused) next = std::min(next, m_acceptResume);
      if (next != Clock::time_point::max())
        timeout = next <= now ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
      const int n = epoll_wait(m_epoll, events, 64, timeout);
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) return;
        if (tag == kListenerTag) {
          if (!m_acceptPaused) acceptAll();
          continue;
        }
        const uint64_t id = tag >> 1;
        auto it = m_connections.find(id);
        if (it == m_connections.end()) continue;
        if ((tag & 1) && it->second.connecting)
          finishConnect(id, it->second);
        else
          pump(id);
      }
      expire();
    }
  }

  void expire() {
    const auto now = Clock::now();
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) drop(m_deadlines.begin()->second);
    if (m_acceptPaused && m_acceptResume <= now) {
      m_acceptPaused = false;
      acceptAll();
    }
  }

  void acceptAll() {
    for (;;) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int fd = accept4(m_listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM) continue;
        // Out of descriptors or memory: the listener stays, and accepting resumes shortly.
        if (!m_starved) ZLOG_WARNING("REST accept paused: %s", std::strerror(error));
        m_starved = true;
        m_acceptPaused = true;
        m_acceptResume = Clock::now() + kAcceptPause;
        return;
      }
      m_starved = false;
      admit(fd, peerOf(address));
    }
  }

  void admit(int fd, std::string peer) {
    const auto total = m_perPeer.find(peer);
    if (total != m_perPeer.end() && total->second >= kConnectionsPerPeer) {
      close(fd);
      return;
    }
    const auto heads = m_headsOf.find(peer);
    if (heads != m_headsOf.end() && heads->second.size() >= kHeadsPerPeer) drop(heads->second.front());
    ++m_perPeer[peer];
    const uint64_t id = m_nextId++;
    Connection& c = m_connections[id];
    c.client = fd;
    c.peer = std::move(peer);
    c.deadline = Clock::now() + std::chrono::milliseconds(m_headDeadline.load());
    m_deadlines.emplace(c.deadline, id);
    m_headsOf[c.peer].push_back(id);
    watch(fd, id << 1);
    pump(id);
  }

  // No longer waiting for its head: off the deadlines and the peer's heads.
  void headSettled(uint64_t id, Connection& c) {
    m_deadlines.erase({c.deadline, id});
    auto found = m_headsOf.find(c.peer);
    if (found == m_headsOf.end()) return;
    auto& heads = found->second;
    heads.erase(std::remove(heads.begin(), heads.end(), id), heads.end());
    if (heads.empty()) m_headsOf.erase(found);
  }

  void drop(uint64_t id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) return;
    Connection& c = it->second;
    if (!c.headDone) headSettled(id, c);
    if (c.client >= 0) close(c.client);
    if (c.backend >= 0) close(c.backend);
    auto peer = m_perPeer.find(c.peer);
    if (peer != m_perPeer.end() && --peer->second == 0) m_perPeer.erase(peer);
    m_connections.erase(it);
  }

  static bool headEnds(Connection& c) {
    const std::string& b = c.up;
    size_t i = c.scanned;
    for (; i < b.size(); ++i) {
      if (b[i] != '\n') continue;
      if (i + 1 < b.size() && b[i + 1] == '\n') return true;
      if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n') return true;
      if (i + 2 >= b.size()) break;  // the rest may still come
    }
    c.scanned = i;
    return false;
  }

  bool connectBackend(uint64_t id, Connection& c) {
    c.backend = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.backend < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_backendPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    watch(c.backend, (id << 1) | 1);
    if (connect(c.backend, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
    if (errno != EINPROGRESS) return false;
    c.connecting = true;
    return true;
  }

  void finishConnect(uint64_t id, Connection& c) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(c.backend, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      drop(id);
      return;
    }
    c.connecting = false;
    pump(id);
  }

  // Moves what can be moved, until nothing moves; drops the connection when it has ended.
  void pump(uint64_t id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) return;
    Connection& c = it->second;
    char buffer[0x4000];
    for (bool moved = true; moved;) {
      moved = false;
      if (!c.clientEof && c.up.size() < kRelayBuffer && !c.backendEof) {
        const ssize_t n = recv(c.client, buffer, std::min(sizeof buffer, kRelayBuffer - c.up.size()), 0);
        if (n > 0) {
          c.up.append(buffer, static_cast<size_t>(n));
          moved = true;
        } else if (n == 0) {
          c.clientEof = true;
          moved = true;
        } else if (!wouldBlock(errno)) {
          return drop(id);
        }
      }
      if (!c.headDone) {
        if (!headEnds(c)) {
          if (c.clientEof || c.up.size() >= kMaxHead) return drop(id);
          continue;
        }
        c.headDone = true;
        headSettled(id, c);
        if (!connectBackend(id, c)) return drop(id);
        moved = true;
      }
      if (c.connecting) return;
      if (!c.up.empty() && !c.backendEof) {
        const ssize_t n = send(c.backend, c.up.data(), c.up.size(), MSG_NOSIGNAL);
        if (n > 0) {
          c.up.erase(0, static_cast<size_t>(n));
          moved = true;
        } else if (n < 0 && !wouldBlock(errno)) {
          return drop(id);
        }
      }
      if (c.clientEof && c.up.empty() && !c.backendShut && !c.backendEof) {
        shutdown(c.backend, SHUT_WR);
        c.backendShut = true;
      }
      if (!c.backendEof && c.down.size() < kRelayBuffer) {
        const ssize_t n = recv(c.backend, buffer, std::min(sizeof buffer, kRelayBuffer - c.down.size()), 0);
        if (n > 0) {
          c.down.append(buffer, static_cast<size_t>(n));
          moved = true;
        } else if (n == 0) {
          // The HTTP layer has ended the connection: what it sent goes out, then the client's ends.
          c.backendEof = true;
          close(c.backend);
          c.backend = -1;
          c.up.clear();
          moved = true;
        } else if (!wouldBlock(errno)) {
          return drop(id);
        }
      }
      if (!c.down.empty()) {
        const ssize_t n = send(c.client, c.down.data(), c.down.size(), MSG_NOSIGNAL);
        if (n > 0) {
          c.down.erase(0, static_cast<size_t>(n));
          moved = true;
        } else if (n < 0 && !wouldBlock(errno)) {
          return drop(id);
        }
      }
      if (c.backendEof && c.down.empty()) {
        shutdown(c.client, SHUT_WR);
        return drop(id);
      }
    }
  }

  int m_listener;
  uint16_t m_backendPort;
  std::atomic<int64_t> m_headDeadline;
  int m_epoll = -1;
  int m_wake = -1;
  std::thread m_thread;
  // The rest belongs to the thread.
  uint64_t m_nextId = 1;
  std::unordered_map<uint64_t, Connection> m_connections;
  std::set<std::pair<Clock::time_point, uint64_t>> m_deadlines;
  std::map<std::string, std::deque<uint64_t>> m_headsOf;
  std::map<std::string, size_t> m_perPeer;
  bool m_acceptPaused = false;
  bool m_starved = false;
  Clock::time_point m_acceptResume;
};

}  // namespace

std::unique_ptr<Front> createFront(int listener, uint16_t backendPort, std::chrono::milliseconds headDeadline) {
  return std::make_unique<FrontImpl>(listener, backendPort, headDeadline);
}

}  // namespace server
}  // namespace siesta
