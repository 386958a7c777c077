// The public side of the server: one thread that accepts on the public address, waits for each
// connection's request head within a deadline and a size bound, and then relays the connection's
// bytes both ways to the HTTP layer, which listens on a loopback port of its own. The HTTP layer
// would hold a connection that never completes its head for good, one descriptor each; here such a
// connection costs a bounded buffer until its deadline, and one peer holds few of them. The front
// follows the requests and answers that pass just far enough to end a connection that idles
// between requests, or whose body does not come, at a deadline, and to tell the idle connections
// from those with a request under way when one has to make room.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ServerInternal.h"
#include "log/log.h"

namespace siesta {
namespace server {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What is read of a request head; a longer head is closed.
constexpr size_t kMaxHead = 0x10000;
// What waits in each direction of a relayed connection; beyond it the sender is read no further.
constexpr size_t kRelayBuffer = 0x10000;
// Connections of one peer address that have not yet sent a whole request head; a newer one closes
// the oldest, so that a client sharing the address with a flood still gets through. A client that
// opens a hundred websockets at once has them accepted before their heads arrive.
constexpr size_t kHeadsPerPeer = 128;
// Connections of one peer address in all; a newer one takes the place of the peer's idlest, since
// every local program shares one address.
constexpr size_t kConnectionsPerPeer = 256;
// How long accepting pauses when the process has no descriptor to spare and no idle connection
// can make room: the newcomers wait in the listen backlog meanwhile.
constexpr auto kAcceptPause = 200ms;
// Descriptors held in hand while the front accepts. A relayed connection costs three (the peer's,
// ours to the HTTP layer, and the HTTP layer's side, which it accepts on its own threads and, when
// that accept fails, takes up again at once, over and over): a newcomer is accepted only while all
// of these are in hand, and once the process runs short they are handed to the HTTP layer's
// accepts rather than to newcomers.
constexpr size_t kSpares = 4;
// How long a whole request waits for the descriptors that take it to the HTTP layer, or for the
// HTTP layer to take its connection, before it is answered 503.
constexpr auto kBackendWait = 5s;
// How often the requests that wait, and the HTTP layer's pending accepts, are looked at.
constexpr auto kWaitTick = 50ms;
// How soon accepting goes on once the HTTP layer has taken what it has still to accept.
constexpr auto kBackendTick = 2ms;
// A connection this young whose head is still coming does not make room for a newcomer: its head
// may be on its way.
constexpr auto kFreshHead = 1s;
// Connections closed for newcomers in one round of accepting, before the loop looks at the rest.
constexpr int kRoomsAtOnce = 64;

constexpr uint64_t kListenerTag = ~uint64_t{0};
constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;

constexpr char kUnavailable[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";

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
bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// Whether `text` ends with the empty line that ends a head.
bool endsHead(const std::string& text) {
  const size_t n = text.size();
  if (n < 2 || text[n - 1] != '\n') return false;
  return text[n - 2] == '\n' || (n >= 3 && text[n - 2] == '\r' && text[n - 3] == '\n');
}

// The value of the first header `name` (lower case) of a head, trimmed; false when it has none.
bool headerValue(const std::string& head, const char* name, std::string& value) {
  const size_t nameLength = std::strlen(name);
  size_t line = head.find('\n');
  while (line != std::string::npos && line + 1 < head.size()) {
    const size_t start = line + 1;
    line = head.find('\n', start);
    const size_t end = line == std::string::npos ? head.size() : line;
    const size_t colon = head.find(':', start);
    if (colon == std::string::npos || colon >= end || colon - start != nameLength) continue;
    bool same = true;
    for (size_t i = 0; i < nameLength && same; ++i)
      same = std::tolower(static_cast<unsigned char>(head[start + i])) == name[i];
    if (!same) continue;
    size_t a = colon + 1, b = end;
    while (a < b && (head[a] == ' ' || head[a] == '\t')) ++a;
    while (b > a && (head[b - 1] == ' ' || head[b - 1] == '\t' || head[b - 1] == '\r')) --b;
    value = head.substr(a, b - a);
    return true;
  }
  return false;
}

bool parseLength(const std::string& text, uint64_t& length) {
  if (text.empty() || text.size() > 18) return false;
  length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Requests that wait in a listening socket's backlog (the kernel reports them for a listener).
size_t backlogOf(int listener) {
  if (listener < 0) return 0;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_unacked;
}

// A descriptor of the HTTP layer's listening socket on the loopback `port`, to see its backlog
// by; -1 when it cannot be found.
int findBackendListener(uint16_t port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    int listening = 0;
    socklen_t length = sizeof listening;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
    sockaddr_in address{};
    length = sizeof address;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != port ||
        address.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
      continue;
    found = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    break;
  }
  closedir(dir);
  return found;
}

class FrontImpl : public Front {
 public:
  FrontImpl(int listener, uint16_t backendPort, std::chrono::milliseconds headDeadline,
            std::chrono::milliseconds idleDeadline)
      : m_listener(listener),
        m_backendPort(backendPort),
        m_headDeadline(headDeadline.count()),
        m_idleDeadline(idleDeadline.count()) {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wake < 0) {
      const int error = errno;
      cleanup();
      throw std::runtime_error(std::string("siesta front: ") + std::strerror(error));
    }
    m_backendListener = findBackendListener(backendPort);
    topUp();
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
    for (int fd : m_spares) close(fd);
    cleanup();
  }

  void setHeadDeadline(std::chrono::milliseconds deadline) override { m_headDeadline = deadline.count(); }
  void setIdleDeadline(std::chrono::milliseconds deadline) override { m_idleDeadline = deadline.count(); }

 private:
  // How far the bytes of one direction have been framed: in a head, in a body of known length, or
  // past what the front follows (a websocket, a body of another framing), to the connection's end.
  enum class Flow { Head, Body, Opaque };

  struct Connection {
    int client = -1;
    int backend = -1;
    std::string peer;
    bool relayed = false;  // its first head is whole: it goes, or waits to go, to the HTTP layer
    bool waiting = false;  // for descriptors to reach the HTTP layer
    bool connecting = false;
    bool clientEof = false;
    bool backendShut = false;
    bool backendEof = false;
    bool websocket = false;
    bool heard = false;       // the HTTP layer has sent something on it
    uint64_t connectSeq = 0;  // the order in which it went to the HTTP layer
    Flow upFlow = Flow::Head;
    std::string head;  // of the request being read
    uint64_t bodyLeft = 0;
    Flow downFlow = Flow::Head;
    std::string downHead;  // of the answer being read
    uint64_t downLeft = 0;
    std::deque<bool> answering;  // requests sent on and not yet answered: whether the answer has no body
    Clock::time_point opened;
    Clock::time_point since;   // the start of the head, body or wait that is under way
    Clock::time_point active;  // the last byte that moved
    Clock::time_point deadline = Clock::time_point::max();
    std::string up;    // from the client, the head first
    std::string down;  // to the client
  };

  void cleanup() {
    if (m_epoll >= 0) close(m_epoll);
    if (m_wake >= 0) close(m_wake);
    if (m_backendListener >= 0) close(m_backendListener);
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
      if (!m_waiting.empty() || m_backendPendingSince != Clock::time_point::max())
        next = std::min(next, now + kWaitTick);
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
      watchBackendAccepts();
      retryWaiting();
    }
  }

  void expire() {
    const auto now = Clock::now();
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
      const uint64_t id = m_deadlines.begin()->second;
      Connection& c = m_connections.at(id);
      if (dueOf(c) > now) {
        schedule(id, c);
      } else if (c.waiting || c.connecting) {
        refuse(id);
      } else {
        drop(id);
      }
    }
    if (m_acceptPaused && m_acceptResume <= now) {
      m_acceptPaused = false;
      acceptAll();
    }
  }

  void pauseAccepting(std::chrono::milliseconds pause) {
    m_acceptPaused = true;
    m_acceptResume = Clock::now() + pause;
  }

  // Takes the spares back, leaving free what the HTTP layer has still to accept.
  void topUp() {
    while (m_spares.size() < kSpares) {
      const size_t pending = backlogOf(m_backendListener);
      if (pending > 0 && !available(pending + 1)) return;
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      m_spares.push_back(fd);
    }
  }

  void releaseSpare() {
    close(m_spares.back());
    m_spares.pop_back();
  }

  // Whether `count` descriptors are free now.
  static bool available(size_t count) {
    std::vector<int> probe;
    for (size_t i = 0; i < count; ++i) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      probe.push_back(fd);
    }
    const bool enough = probe.size() == count;
    for (int fd : probe) close(fd);
    return enough;
  }

  // Whether `count` descriptors are free now, the spares handed back as needed.
  bool room(size_t count) {
    while (!available(count)) {
      if (m_spares.empty()) return false;
      releaseSpare();
    }
    return true;
  }

  // A connection the HTTP layer has still to accept, while the process has no descriptor free,
  // would keep it accepting in vain: it gets the spares, then the place of an idle connection, and
  // when none is idle, the request sent on last is answered 503 in its stead.
  void watchBackendAccepts() {
    if (backlogOf(m_backendListener) == 0) {
      m_backendPendingSince = Clock::time_point::max();
      return;
    }
    const auto now = Clock::now();
    if (m_backendPendingSince == Clock::time_point::max()) {
      m_backendPendingSince = now;
      return;
    }
    if (now - m_backendPendingSince < kWaitTick) return;
    m_backendPendingSince = now;
    if (room(1) || makeRoom()) return;
    // Nothing idle to close: the connection sent on last that has heard nothing back is the one the
    // HTTP layer has yet to accept (it accepts in order), so its request has not been taken.
    uint64_t newest = 0;
    uint64_t newestSeq = 0;
    for (const auto& [id, c] : m_connections) {
      if (c.backend >= 0 && !c.heard && !c.connecting && c.connectSeq > newestSeq) {
        newest = id;
        newestSeq = c.connectSeq;
      }
    }
    if (newest != 0) refuse(newest);
  }

  void acceptAll() {
    int madeRoom = 0;
    for (;;) {
      // Requests already in have the descriptors first.
      if (!m_waiting.empty()) return pauseAccepting(kWaitTick);
      topUp();
      if (m_spares.size() < kSpares) {
        // Short of descriptors: a newcomer takes the place of an idle connection, or waits in the
        // backlog. While the HTTP layer has still to accept, what it frees is not yet known.
        if (backlogOf(m_listener) == 0) return;
        if (backlogOf(m_backendListener) > 0 || madeRoom >= kRoomsAtOnce) return pauseAccepting(kBackendTick);
        if (!makeRoom()) return pauseAccepting(kAcceptPause);
        ++madeRoom;
        continue;
      }
      // A newcomer's descriptor would be one the HTTP layer still needs for what it has to accept.
      const size_t pending = backlogOf(m_backendListener);
      if (pending > 0 && !available(pending + 1)) return pauseAccepting(kBackendTick);
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int fd = accept4(m_listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM) continue;
        // Out of descriptors or memory: the listener stays, and accepting resumes shortly. Said
        // once a minute at most: a crowd at the limit meets it at every newcomer.
        const auto now = Clock::now();
        if (m_lastStarvedLog == Clock::time_point() || now - m_lastStarvedLog >= 60s) {
          ZLOG_WARNING("REST accept paused: %s", std::strerror(error));
          m_lastStarvedLog = now;
        }
        if (madeRoom < kRoomsAtOnce && makeRoom()) {
          ++madeRoom;
          continue;
        }
        return pauseAccepting(kAcceptPause);
      }
      admit(fd, peerOf(address));
    }
  }

  // 0 between requests; 1 a websocket, or a head or body still coming; 2 a request on its way or
  // being answered.
  static int rank(const Connection& c) {
    if (c.websocket || !c.relayed) return 1;
    if (c.waiting || c.connecting || !c.down.empty()) return 2;
    if (c.upFlow == Flow::Body) return 1;  // the client has still to send its request whole
    if (c.upFlow != Flow::Head || !c.answering.empty()) return 2;
    return c.head.empty() ? 0 : 1;
  }

  // Closes the idlest connection on which no request is under way: one between requests before
  // any other, of the address that holds the most, quiet for longest; `keep` stays. A head that has
  // only just begun to come may be a whole request on its way and stays too. False when there is
  // none.
  bool makeRoom(uint64_t keep = 0) {
    const auto now = Clock::now();
    uint64_t chosen = 0;
    const Connection* best = nullptr;
    int bestRank = 0;
    size_t bestHeld = 0;
    for (const auto& [id, c] : m_connections) {
      const int r = rank(c);
      if (r > 1 || id == keep || (!c.relayed && now - c.opened < kFreshHead)) continue;
      const size_t held = m_peers[c.peer].size();
      if (best &&
          (r > bestRank || (r == bestRank && (held < bestHeld || (held == bestHeld && c.active >= best->active)))))
        continue;
      chosen = id;
      best = &c;
      bestRank = r;
      bestHeld = held;
    }
    if (!best) return false;
    drop(chosen);
    return true;
  }

  void admit(int fd, std::string peer) {
    const auto held = m_peers.find(peer);
    if (held != m_peers.end() && held->second.size() >= kConnectionsPerPeer) {
      // The idlest of the peer's connections makes room: one between requests, a websocket or a
      // head still coming before a request under way, and the one quiet for longest of those.
      uint64_t chosen = 0;
      const Connection* best = nullptr;
      for (uint64_t id : held->second) {
        const Connection& c = m_connections.at(id);
        if (best && (rank(c) > rank(*best) || (rank(c) == rank(*best) && c.active >= best->active))) continue;
        chosen = id;
        best = &c;
      }
      drop(chosen);
    }
    const auto heads = m_headsOf.find(peer);
    if (heads != m_headsOf.end() && heads->second.size() >= kHeadsPerPeer) drop(heads->second.front());
    const uint64_t id = m_nextId++;
    Connection& c = m_connections[id];
    c.client = fd;
    c.peer = std::move(peer);
    c.opened = c.since = c.active = Clock::now();
    m_peers[c.peer].insert(id);
    m_headsOf[c.peer].push_back(id);
    watch(fd, id << 1);
    pump(id);
  }

  // No longer waiting for its first head: off the peer's heads.
  void headSettled(uint64_t id, Connection& c) {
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
    if (!c.relayed) headSettled(id, c);
    if (c.deadline != Clock::time_point::max()) m_deadlines.erase({c.deadline, id});
    if (c.waiting) m_waiting.erase(id);
    if (c.client >= 0) close(c.client);
    if (c.backend >= 0) close(c.backend);
    auto peer = m_peers.find(c.peer);
    if (peer != m_peers.end()) {
      peer->second.erase(id);
      if (peer->second.empty()) m_peers.erase(peer);
    }
    m_connections.erase(it);
  }

  // Answers a request that has not gone to the HTTP layer 503, and closes its connection.
  void refuse(uint64_t id) {
    Connection& c = m_connections.at(id);
    // What the client has sent is read first: a close over unread bytes would reset the
    // connection, and the answer with it.
    char sink[0x4000];
    for (int i = 0; i < 16 && recv(c.client, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    (void)!send(c.client, kUnavailable, sizeof kUnavailable - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(c.client, SHUT_WR);
    drop(id);
  }

  Clock::time_point dueOf(const Connection& c) const {
    const std::chrono::milliseconds head(m_headDeadline.load()), idle(m_idleDeadline.load());
    if (!c.relayed) return c.opened + head;
    if (c.waiting || c.connecting) return c.since + kBackendWait;
    if (c.websocket) return Clock::time_point::max();  // the websocket endpoint judges its peers
    if (c.upFlow == Flow::Opaque) return c.active + idle;
    if (c.upFlow == Flow::Body) return c.since + idle;
    if (!c.head.empty()) return c.since + head;
    // The HTTP layer answers in its own time, while the client takes what it answers.
    if (!c.answering.empty() && c.down.empty()) return Clock::time_point::max();
    return c.active + idle;
  }

  void schedule(uint64_t id, Connection& c) {
    const auto due = dueOf(c);
    if (due == c.deadline) return;
    if (c.deadline != Clock::time_point::max()) m_deadlines.erase({c.deadline, id});
    c.deadline = due;
    if (due != Clock::time_point::max()) m_deadlines.emplace(due, id);
  }

  // Follows the client's requests through what it sent. False when a head runs past its bound.
  static bool feedUp(Connection& c, const char* p, size_t n, Clock::time_point now) {
    while (n > 0 && c.upFlow != Flow::Opaque) {
      if (c.upFlow == Flow::Body) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, c.bodyLeft));
        c.bodyLeft -= take;
        p += take;
        n -= take;
        if (c.bodyLeft == 0) c.upFlow = Flow::Head;
        continue;
      }
      if (c.head.empty()) c.since = now;
      size_t i = 0;
      bool ended = false;
      while (i < n && !ended) {
        c.head.push_back(p[i++]);
        ended = endsHead(c.head);
        if (!ended && c.head.size() >= kMaxHead) return false;
      }
      p += i;
      n -= i;
      if (ended) requestHead(c, now);
    }
    return true;
  }

  static void requestHead(Connection& c, Clock::time_point now) {
    std::string head = std::move(c.head);
    c.head.clear();
    // Line breaks before a request line are no request.
    head.erase(0, head.find_first_not_of("\r\n"));
    if (head.empty()) return;
    c.answering.push_back(head.compare(0, 5, "HEAD ") == 0);
    std::string value;
    uint64_t length = 0;
    if (headerValue(head, "transfer-encoding", value) ||
        (headerValue(head, "content-length", value) && !parseLength(value, length))) {
      // A body framed otherwise: the HTTP layer reads it or refuses it; the front follows no further.
      c.upFlow = Flow::Opaque;
      return;
    }
    if (length > 0) {
      c.upFlow = Flow::Body;
      c.bodyLeft = length;
      c.since = now;
    }
  }

  // Follows the HTTP layer's answers through what it sent.
  static void feedDown(Connection& c, const char* p, size_t n) {
    while (n > 0 && c.downFlow != Flow::Opaque) {
      if (c.downFlow == Flow::Body) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, c.downLeft));
        c.downLeft -= take;
        p += take;
        n -= take;
        if (c.downLeft == 0) {
          c.downFlow = Flow::Head;
          answered(c);
        }
        continue;
      }
      size_t i = 0;
      bool ended = false;
      while (i < n && !ended) {
        c.downHead.push_back(p[i++]);
        ended = endsHead(c.downHead);
        if (!ended && c.downHead.size() >= kMaxHead) {
          c.downFlow = Flow::Opaque;
          return;
        }
      }
      p += i;
      n -= i;
      if (ended) answerHead(c);
    }
  }

  static void answerHead(Connection& c) {
    const std::string head = std::move(c.downHead);
    c.downHead.clear();
    int status = 0;
    if (head.size() >= 12 && head.compare(0, 5, "HTTP/") == 0) {
      const size_t space = head.find(' ');
      if (space != std::string::npos && space + 3 < head.size()) status = std::atoi(head.c_str() + space + 1);
    }
    if (status == 101) {
      // A websocket from here on.
      c.websocket = true;
      c.upFlow = c.downFlow = Flow::Opaque;
      c.answering.clear();
      return;
    }
    if (status >= 100 && status < 200) return;  // an interim answer; the answer follows
    const bool bodiless = (!c.answering.empty() && c.answering.front()) || status == 204 || status == 304;
    std::string value;
    uint64_t length = 0;
    if (bodiless) return answered(c);
    if (headerValue(head, "transfer-encoding", value) || !headerValue(head, "content-length", value) ||
        !parseLength(value, length)) {
      c.downFlow = Flow::Opaque;  // the answer ends with the connection
      return;
    }
    if (length == 0) return answered(c);
    c.downFlow = Flow::Body;
    c.downLeft = length;
  }

  static void answered(Connection& c) {
    if (!c.answering.empty()) c.answering.pop_front();
  }

  enum class Reach { Done, Waiting, Gone };

  // Opens the connection to the HTTP layer once the descriptors for both of its ends are free.
  Reach reach(uint64_t id, Connection& c) {
    const auto wait = [&] {
      if (!c.waiting) {
        c.waiting = true;
        c.since = Clock::now();
        m_waiting.insert(id);
      }
      return Reach::Waiting;
    };
    // Ours, and the HTTP layer's for its accept of this one and of any it has still to accept.
    const auto need = [&] { return 2 + backlogOf(m_backendListener); };
    if (!room(need()) && !(makeRoom(id) && room(need()))) return wait();
    c.backend = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.backend < 0) {
      if (outOfDescriptors(errno)) return wait();
      refuse(id);
      return Reach::Gone;
    }
    if (c.waiting) {
      c.waiting = false;
      m_waiting.erase(id);
    }
    c.since = Clock::now();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_backendPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    watch(c.backend, (id << 1) | 1);
    c.connectSeq = ++m_connects;
    if (connect(c.backend, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return Reach::Done;
    if (errno != EINPROGRESS) {
      refuse(id);
      return Reach::Gone;
    }
    c.connecting = true;
    return Reach::Done;
  }

  void retryWaiting() {
    while (!m_waiting.empty()) {
      const uint64_t id = *m_waiting.begin();
      Connection& c = m_connections.at(id);
      const Reach reached = reach(id, c);
      if (reached == Reach::Waiting) return;
      if (reached == Reach::Done) pump(id);
    }
  }

  void finishConnect(uint64_t id, Connection& c) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(c.backend, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return refuse(id);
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
      const auto now = Clock::now();
      if (!c.clientEof && c.up.size() < kRelayBuffer && !c.backendEof) {
        const ssize_t n = recv(c.client, buffer, std::min(sizeof buffer, kRelayBuffer - c.up.size()), 0);
        if (n > 0) {
          c.up.append(buffer, static_cast<size_t>(n));
          c.active = now;
          moved = true;
          if (!feedUp(c, buffer, static_cast<size_t>(n), now)) return drop(id);
        } else if (n == 0) {
          c.clientEof = true;
          moved = true;
        } else if (!wouldBlock(errno)) {
          return drop(id);
        }
      }
      if (!c.relayed) {
        if (c.answering.empty()) {
          if (c.clientEof) return drop(id);
          continue;
        }
        c.relayed = true;
        headSettled(id, c);
        if (reach(id, c) == Reach::Gone) return;
        moved = true;
      }
      if (c.waiting || c.connecting) break;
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
          c.heard = true;
          c.active = now;
          feedDown(c, buffer, static_cast<size_t>(n));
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
          c.active = now;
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
    schedule(id, c);
  }

  int m_listener;
  uint16_t m_backendPort;
  std::atomic<int64_t> m_headDeadline;
  std::atomic<int64_t> m_idleDeadline;
  int m_epoll = -1;
  int m_wake = -1;
  int m_backendListener = -1;
  std::thread m_thread;
  // The rest belongs to the thread.
  uint64_t m_nextId = 1;
  uint64_t m_connects = 0;
  std::unordered_map<uint64_t, Connection> m_connections;
  std::set<std::pair<Clock::time_point, uint64_t>> m_deadlines;
  std::map<std::string, std::deque<uint64_t>> m_headsOf;
  std::map<std::string, std::set<uint64_t>> m_peers;
  std::set<uint64_t> m_waiting;
  std::vector<int> m_spares;
  Clock::time_point m_backendPendingSince = Clock::time_point::max();
  bool m_acceptPaused = false;
  Clock::time_point m_lastStarvedLog;
  Clock::time_point m_acceptResume;
};

}  // namespace

std::unique_ptr<Front> createFront(int listener, uint16_t backendPort, std::chrono::milliseconds headDeadline,
                                   std::chrono::milliseconds idleDeadline) {
  return std::make_unique<FrontImpl>(listener, backendPort, headDeadline, idleDeadline);
}

}  // namespace server
}  // namespace siesta
