// The public side of the server: one thread that accepts on the public address, waits for each
// connection's request head within a deadline and a size bound, and then relays the connection's
// bytes both ways to the HTTP layer, which listens on a loopback port of its own. The HTTP layer
// would hold a connection that never completes its head for good, one descriptor each; here such a
// connection costs a bounded buffer until its deadline, and one peer holds few of them. The front
// reads every request as the HTTP layer does: it passes on one whole head at a time with the body
// its length announces, answers itself what the HTTP layer cannot read (other body framings, heads
// past its buffer, lines it does not parse) and closes, and closes after an answer the HTTP layer
// may have sent before reading the body. So it knows which connections carry a request under way
// and which are idle, and ends the idle ones, and bodies that stop coming, at a deadline.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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

// The longest request head the HTTP layer reads (its buffer); a longer one is answered 431 here.
constexpr size_t kMaxHead = 8192;
// The longest answer head followed; the HTTP layer's are short.
constexpr size_t kMaxAnswerHead = 0x10000;
// What waits in each direction of a relayed connection; beyond it the sender is read no further.
constexpr size_t kRelayBuffer = 0x10000;
// Connections of one peer address that have not yet sent a whole request head; a newer one closes
// the oldest, so that a client sharing the address with a flood still gets through. A client that
// opens a hundred websockets at once has them accepted before their heads arrive, and one that has
// only just opened is left for a moment (its head may be on its way).
constexpr size_t kHeadsPerPeer = 128;
// Connections of one peer address in all; a newer one takes the place of the peer's idlest, since
// every local program shares one address, or is answered 503 when every one carries a request.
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
// HTTP layer to accept its connection, before it is answered 503. Its bytes go to the HTTP layer
// only once it has accepted, so a request answered 503 never runs.
constexpr auto kBackendWait = 5s;
// How often the requests that wait, and the HTTP layer's pending accepts, are looked at.
constexpr auto kWaitTick = 50ms;
// How soon accepting goes on once the HTTP layer has taken what it has still to accept, and how
// often a connection the HTTP layer has still to accept is looked at.
constexpr auto kBackendTick = 2ms;
// How long a closing connection reads what its client still sends after the last answer went out:
// a close over unread bytes would reset the connection and could take the answer with it.
constexpr auto kLinger = 2s;
// A connection this young whose head is still coming does not make room for a newcomer: its head
// may be on its way.
constexpr auto kFreshHead = 1s;
// Connections closed for newcomers in one round of accepting, before the loop looks at the rest.
constexpr int kRoomsAtOnce = 64;

constexpr uint64_t kListenerTag = ~uint64_t{0};
constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;

constexpr char kUnavailable[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";

// The answer the front gives itself to a request it does not pass on, before it closes.
std::string ownAnswer(int status) {
  const char* reason = status == 400   ? "Bad Request"
                       : status == 408 ? "Request Timeout"
                       : status == 411 ? "Length Required"
                       : status == 431 ? "Request Header Fields Too Large"
                                       : "Not Implemented";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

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

// A decimal length, leading zeros allowed; false for anything else, or past 18 digits.
bool parseLength(const std::string& text, uint64_t& length) {
  if (text.empty()) return false;
  length = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (digits > 0 || c != '0') ++digits;
    length = length * 10 + static_cast<uint64_t>(c - '0');
    if (digits > 18) return false;
  }
  return true;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Adds a header `line` (with its CR LF) to a whole head, before the empty line that ends it.
void addHeader(std::string& head, const char* line) {
  head.insert(head.size() - (head.compare(head.size() - 2, 2, "\n\n") == 0 ? 1 : 2), line);
}

// Takes the Connection headers that ask for a close out of a whole head.
void removeClose(std::string& head) {
  size_t start = head.find('\n');
  while (start != std::string::npos && start + 1 < head.size()) {
    const size_t line = start + 1;
    const size_t end = head.find('\n', line);
    if (end == std::string::npos) return;
    const std::string text = lowered(head.substr(line, end - line));
    if (text.compare(0, 11, "connection:") == 0 && text.find("close") != std::string::npos)
      head.erase(line, end + 1 - line);
    else
      start = end;
  }
}

// What a request head asks of the HTTP layer, or the status the front answers in its stead.
struct HeadReading {
  int refusal = 0;
  bool head = false;    // the method is HEAD: its answer has no body
  bool closes = false;  // the HTTP layer closes after its answer (HTTP/1.0, or the client asks it to)
  uint64_t length = 0;
};

// Reads a whole request head (its leading empty lines gone) as the HTTP layer would. The HTTP
// layer closes without an answer a head with a control character other than a line's CR LF or a
// byte past 0x7f, a request line without two spaces, or a header line without a colon (a folded
// line among them), and it reads a body only by one decimal Content-Length: such requests, and any
// with Transfer-Encoding, are refused here, and so is a header name with white space before its
// colon (the HTTP layer would take it for a header of another name).
HeadReading readHead(const std::string& head) {
  HeadReading reading;
  for (size_t i = 0; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c >= 0x80 || (c < 0x20 && c != '\r' && c != '\n') ||
        (c == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))) {
      reading.refusal = 400;
      return reading;
    }
  }
  size_t lengths = 0;
  bool encoded = false;
  std::string length, encoding;
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t end = head.find('\n', start);
    if (end == std::string::npos) break;
    std::string line = head.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (first) {
      const size_t space = line.find(' ');
      if (space == std::string::npos || line.find(' ', space + 1) == std::string::npos) {
        reading.refusal = 400;
        return reading;
      }
      reading.head = line.compare(0, space, "HEAD") == 0 && space == 4;
      reading.closes = line.compare(line.rfind(' ') + 1, std::string::npos, "HTTP/1.1") != 0;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.find(' ') < colon) {
      reading.refusal = 400;
      return reading;
    }
    const std::string name = lowered(line.substr(0, colon));
    size_t a = colon + 1, b = line.size();
    while (a < b && line[a] == ' ') ++a;
    while (b > a && line[b - 1] == ' ') --b;
    if (name == "content-length") {
      ++lengths;
      length = line.substr(a, b - a);
    } else if (name == "transfer-encoding") {
      encoded = true;
      encoding = lowered(line.substr(a, b - a));
    } else if (name == "connection" && lowered(line.substr(a, b - a)).find("close") != std::string::npos) {
      reading.closes = true;
    }
  }
  if (encoded) {
    const bool chunked = encoding.size() >= 7 && encoding.compare(encoding.size() - 7, 7, "chunked") == 0;
    reading.refusal = lengths > 0 ? 400 : chunked ? 411 : 501;
  } else if (lengths > 1 || (lengths == 1 && !parseLength(length, reading.length))) {
    reading.refusal = 400;
  }
  return reading;
}

// Whether the client has sent bytes that are still in the socket.
bool unread(int fd) {
  int pending = 0;
  return fd >= 0 && ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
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
  // past what the front follows (a websocket, an answer that ends with the connection).
  enum class Flow { Head, Body, Opaque };

  struct Connection {
    int client = -1;
    int backend = -1;
    std::string peer;
    bool relayed = false;     // its first head is whole: it goes, or waits to go, to the HTTP layer
    bool waiting = false;     // for descriptors to reach the HTTP layer
    bool connecting = false;  // until the HTTP layer has accepted the connection
    bool connected = false;
    bool clientEof = false;
    bool clientShut = false;  // the last answer went out; what the client still sends is let go
    bool backendShut = false;
    bool backendEof = false;
    bool websocket = false;
    bool asked = false;      // a request is with the HTTP layer and not yet answered whole
    bool askedHead = false;  // it is a HEAD
    bool askedBody = false;  // it announced a body
    // The HTTP layer closes after this answer, having been asked to: the client's next request
    // goes on a new connection to it.
    bool renew = false;
    bool closing = false;     // nothing more goes to the HTTP layer; the connection ends after the answer
    uint64_t connectSeq = 0;  // the order in which it went to the HTTP layer
    const std::set<uint64_t>* peerSet = nullptr;  // the connections of its peer address
    Flow upFlow = Flow::Head;
    std::string in;    // from the client, not yet framed: the next request waits here for the answer
    std::string head;  // of the request being read
    uint64_t bodyLeft = 0;
    Flow downFlow = Flow::Head;
    std::string downHead;  // of the answer being read
    uint64_t downLeft = 0;
    Clock::time_point opened;
    Clock::time_point since;   // the start of the head, wait or closing that is under way
    Clock::time_point active;  // the last byte that moved
    Clock::time_point deadline = Clock::time_point::max();
    std::string up;    // to the HTTP layer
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
      if (!m_accepting.empty()) next = std::min(next, now + kBackendTick);
      next = std::min(next, m_capCheck);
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
      checkHeadCaps();
      checkAccepted();
      watchBackendAccepts();
      retryWaiting();
    }
  }

  void expire() {
    const auto now = Clock::now();
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
      const uint64_t id = m_deadlines.begin()->second;
      Connection& c = m_connections.at(id);
      m_deadlines.erase(m_deadlines.begin());
      c.deadline = Clock::time_point::max();
      if (dueOf(c) > now) {
        schedule(id, c);
      } else if (c.waiting || c.connecting) {
        refuse(id);
      } else if (c.relayed && !c.closing && c.upFlow == Flow::Body && c.downFlow == Flow::Head && c.downHead.empty()) {
        // A body that stopped coming: the HTTP layer has not answered and never will.
        answerOwn(id, c, 408);
        pump(id);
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

  // Takes the spares back, leaving free what the HTTP layer needs.
  void topUp() {
    while (m_spares.size() < kSpares) {
      if (!available(backendNeeds() + 1)) return;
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

  // Whether the HTTP layer has accepted the connection: it accepts in order, so the connections
  // still in its backlog are the last ones made.
  bool acceptedByBackend(const Connection& c) const {
    return c.connected && c.connectSeq + backendBacklog() <= m_connects;
  }

  // The connections the HTTP layer has still to accept: those in its backlog, and those whose
  // connect has not yet reached it (on a busy machine the loopback's handshake can come later than
  // our connect returns, and a descriptor taken meanwhile leaves it accepting in vain).
  size_t backendBacklog() const {
    size_t pending = backlogOf(m_backendListener);
    for (uint64_t id : m_accepting) {
      const auto found = m_connections.find(id);
      if (found != m_connections.end() && !found->second.connected) ++pending;
    }
    return pending;
  }

  // The descriptors the HTTP layer needs free: one for each connection it has still to accept, and
  // one more. Its accept, made again after each, fails at once while the process has none free, even
  // with nothing to accept, and it then tries again without pause.
  size_t backendNeeds() const { return backendBacklog() + 1; }

  // Connections the HTTP layer has accepted since last looked at get their requests.
  void checkAccepted() {
    for (auto it = m_accepting.begin(); it != m_accepting.end();) {
      const uint64_t id = *it;
      auto found = m_connections.find(id);
      if (found == m_connections.end()) {
        it = m_accepting.erase(it);
        continue;
      }
      if (!acceptedByBackend(found->second)) {
        ++it;
        continue;
      }
      it = m_accepting.erase(it);
      found->second.connecting = false;
      pump(id);
    }
  }

  // The HTTP layer short of what it needs (a connection it has still to accept, or its next accept,
  // while the process has no descriptor free) tries its accept again without pause: it gets the
  // spares, then the place of an idle connection, and when none is idle, the request sent on last
  // is answered 503 in its stead (its bytes have not gone to the HTTP layer, so it never runs).
  void watchBackendAccepts() {
    const size_t pending = backlogOf(m_backendListener);
    const bool shortOfRoom = !available(pending + 1);
    if (shortOfRoom && (room(pending + 1) || makeRoom())) return;
    if (pending == 0 && !shortOfRoom) {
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
    if (room(pending + 1) || makeRoom()) return;
    uint64_t newest = 0;
    uint64_t newestSeq = 0;
    for (uint64_t id : m_accepting) {
      const Connection& c = m_connections.at(id);
      if (c.connectSeq > newestSeq) {
        newest = id;
        newestSeq = c.connectSeq;
      }
    }
    if (newest != 0) refuse(newest);
  }

  void acceptAll() {
    int madeRoom = 0;
    for (;;) {
      topUp();
      const size_t needs = backendNeeds();
      if (m_spares.size() < kSpares || !m_waiting.empty()) {
        // Short of descriptors, or requests already in wait for them (they have the descriptors
        // first): a newcomer comes in on a spare and pays it back with the place of a connection
        // that can make room, or is answered 503 when none can; it never waits in the backlog,
        // where it would hold up the newcomers of other addresses behind it.
        if (backlogOf(m_listener) == 0) return;
        if (madeRoom >= kRoomsAtOnce) return pauseAccepting(kBackendTick);
        // What the HTTP layer needs comes first: a descriptor taken from under it leaves it trying
        // its accept again without pause.
        if (!room(needs)) {
          if (!makeRoom()) return pauseAccepting(kAcceptPause);
          ++madeRoom;
          continue;
        }
        if (!m_spares.empty()) {
          releaseSpare();
        } else if (!available(needs + 1)) {
          if (!makeRoom()) return pauseAccepting(kAcceptPause);
          ++madeRoom;
          continue;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd =
            accept4(m_listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) return;
          if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
          // The spare went to the HTTP layer's accept meanwhile.
          if (!makeRoom()) return pauseAccepting(kAcceptPause);
          ++madeRoom;
          continue;
        }
        ++madeRoom;
        // A newcomer of an address that holds fewer than another stays on the spare while nothing
        // can make room yet: its request waits for room, before those of the addresses that hold
        // more.
        std::string peer = peerOf(address);
        if (makeRoomFor(peer) || !holdsTheMost(peer))
          admit(fd, std::move(peer));
        else
          turnAway(fd, std::move(peer));
        continue;
      }
      // A newcomer's descriptor would be one the HTTP layer needs.
      if (!available(needs + 1)) {
        if (needs > 1) return pauseAccepting(kBackendTick);
        if (madeRoom < kRoomsAtOnce && makeRoom()) {
          ++madeRoom;
          continue;
        }
        return pauseAccepting(kAcceptPause);
      }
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

  // Never closed for a newcomer: a request under way (a whole head or body with the HTTP layer, an
  // answer not yet out), bytes not yet read, or a head or body that is still coming.
  static constexpr int kBusy = 2;

  // 0 between requests; 1 a websocket, a head or body that has stopped coming, no head at all, or
  // a connection whose last answer is out; kBusy for what never makes room. A body that has stopped
  // coming holds nothing the HTTP layer can run yet: it makes room, answered 408.
  // `pending`: whether bytes still in the socket are looked at (a system call).
  static int rank(const Connection& c, Clock::time_point now, bool pending = true) {
    // Its last answer is out: what is left is only the wait for its client to close.
    if (c.clientShut && c.down.empty()) return 1;
    if (c.waiting || c.connecting || c.closing || !c.in.empty() || !c.up.empty() || !c.down.empty() ||
        (pending && unread(c.client)))
      return kBusy;
    if (c.upFlow == Flow::Body) return now - c.active < kFreshHead || c.downFlow != Flow::Head ? kBusy : 1;
    if (c.asked) return kBusy;
    if (c.websocket) return 1;
    if (!c.relayed || !c.head.empty()) return now - (c.relayed ? c.since : c.opened) < kFreshHead ? kBusy : 1;
    return 0;
  }

  // Closes a connection to make room; a body that stopped coming is told why first.
  void evict(uint64_t id) {
    Connection& c = m_connections.at(id);
    if (c.relayed && c.upFlow == Flow::Body) {
      char sink[0x4000];
      for (int i = 0; i < 16 && recv(c.client, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
      }
      const std::string answer = ownAnswer(408);
      (void)!send(c.client, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      shutdown(c.client, SHUT_WR);
    }
    drop(id);
  }

  // Whether `a` is to make room before `b`, both of one rank: between requests, the one answered
  // last (its client has just been served and sends nothing for a while); otherwise the one quiet
  // for longest.
  static bool idler(const Connection& a, const Connection& b, int r) {
    return r == 0 ? a.active > b.active : a.active < b.active;
  }

  // The connection of `ids` (of all when null) that is to make room first, `keep` aside, or 0 when
  // none can: the idlest on which no request is under way, one between requests before any other,
  // of the address that holds the most. A crowd at the descriptor limit asks for room at every
  // newcomer, so the choice costs no system call per connection: only the one chosen is looked at
  // for bytes unread.
  uint64_t idlest(const std::set<uint64_t>* ids, uint64_t keep = 0) const {
    const auto now = Clock::now();
    std::vector<uint64_t> unreadOnes;
    for (;;) {
      uint64_t chosen = 0;
      const Connection* best = nullptr;
      int bestRank = 0;
      size_t bestHeld = 0;
      const auto consider = [&](uint64_t id, const Connection& c) {
        if (id == keep) return;
        const int r = rank(c, now, false);
        if (r == kBusy) return;
        const size_t held = c.peerSet ? c.peerSet->size() : 0;
        if (best && (r > bestRank || (r == bestRank && (held < bestHeld || (held == bestHeld && !idler(c, *best, r))))))
          return;
        if (std::find(unreadOnes.begin(), unreadOnes.end(), id) != unreadOnes.end()) return;
        chosen = id;
        best = &c;
        bestRank = r;
        bestHeld = held;
      };
      if (ids) {
        for (uint64_t id : *ids) consider(id, m_connections.at(id));
      } else {
        for (const auto& [id, c] : m_connections) consider(id, c);
      }
      if (!best || rank(*best, now) != kBusy) return chosen;
      unreadOnes.push_back(chosen);
    }
  }

  // Closes the connection that is to make room first; `keep` stays. False when there is none.
  bool makeRoom(uint64_t keep = 0) {
    const uint64_t chosen = idlest(nullptr, keep);
    if (chosen == 0) return false;
    evict(chosen);
    return true;
  }

  // Room for a newcomer of `peer` at the descriptor limit: the place of the idlest connection, of
  // the address that holds the most; when that is the newcomer's own, of one of its own, so that a
  // crowd of several addresses makes room for its newcomers among its own connections and not
  // among those of an address that holds few.
  bool makeRoomFor(const std::string& peer, uint64_t keep = 0) {
    if (!holdsTheMost(peer)) return makeRoom(keep);
    const uint64_t chosen = idlest(&m_peers.at(peer), keep);
    if (chosen == 0) return false;
    evict(chosen);
    return true;
  }

  // Whether `peer` holds as many connections as any other address, and some.
  bool holdsTheMost(const std::string& peer) const {
    const auto own = m_peers.find(peer);
    if (own == m_peers.end()) return false;
    for (const auto& [address, ids] : m_peers)
      if (ids.size() > own->second.size()) return false;
    return true;
  }

  void admit(int fd, std::string peer) {
    const auto now = Clock::now();
    const auto held = m_peers.find(peer);
    if (held != m_peers.end() && held->second.size() >= kConnectionsPerPeer) {
      // The idlest of the peer's connections makes room; when every one carries a request, the
      // newcomer is answered 503 before anything of it runs.
      const uint64_t chosen = idlest(&held->second);
      if (chosen == 0) return turnAway(fd, std::move(peer));
      evict(chosen);
    }
    capHeads(peer, kHeadsPerPeer - 1);
    const uint64_t id = m_nextId++;
    Connection& c = m_connections[id];
    c.client = fd;
    c.peer = std::move(peer);
    c.opened = c.since = c.active = now;
    auto& peerSet = m_peers[c.peer];
    peerSet.insert(id);
    c.peerSet = &peerSet;
    m_headsOf[c.peer].push_back(id);
    watch(fd, id << 1);
    pump(id);
  }

  // Closes the peer's oldest connections still without a whole first head until `most` are left.
  // One that has only just opened may have its request on the way, and one whose bytes wait is
  // read first: it stays, and is looked at again once it is no longer new.
  void capHeads(const std::string& peer, size_t most) {
    const auto now = Clock::now();
    for (;;) {
      const auto heads = m_headsOf.find(peer);
      if (heads == m_headsOf.end() || heads->second.size() <= most) return;
      const uint64_t oldest = heads->second.front();
      const Connection& c = m_connections.at(oldest);
      if (now - c.opened < kFreshHead) {
        m_capCheck = std::min(m_capCheck, c.opened + kFreshHead);
        return;
      }
      if (unread(c.client)) pump(oldest);
      const auto still = m_headsOf.find(peer);
      if (still != m_headsOf.end() && !still->second.empty() && still->second.front() == oldest) drop(oldest);
    }
  }

  void checkHeadCaps() {
    if (m_capCheck > Clock::now()) return;
    m_capCheck = Clock::time_point::max();
    std::vector<std::string> peers;
    for (const auto& [peer, heads] : m_headsOf)
      if (heads.size() > kHeadsPerPeer) peers.push_back(peer);
    for (const auto& peer : peers) capHeads(peer, kHeadsPerPeer);
  }

  // A newcomer past its peer's bound, or one for which nothing can make room at the descriptor
  // limit: answered 503 and closed, counted nowhere meanwhile (what it still sends is read, so that
  // the close does not reset the answer away).
  void turnAway(int fd, std::string peer) {
    const uint64_t id = m_nextId++;
    Connection& c = m_connections[id];
    c.client = fd;
    c.peer = std::move(peer);
    c.opened = c.since = c.active = Clock::now();
    c.relayed = c.closing = true;
    c.down = kUnavailable;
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
    m_accepting.erase(id);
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
    c.waiting = c.connecting = false;
    m_waiting.erase(id);
    m_accepting.erase(id);
    c.down.clear();
    answerWith(id, c, kUnavailable);
    pump(id);
  }

  // The front's own answer to the request it reads, once the HTTP layer has answered the one
  // before; the connection closes after it and nothing more goes to the HTTP layer.
  void answerOwn(uint64_t id, Connection& c, int status) { answerWith(id, c, ownAnswer(status)); }

  void answerWith(uint64_t id, Connection& c, const std::string& answer) {
    if (c.backend >= 0) {
      close(c.backend);
      c.backend = -1;
    }
    m_accepting.erase(id);
    c.connecting = c.asked = false;
    c.in.clear();
    c.up.clear();
    c.head.clear();
    c.down += answer;
    c.closing = true;
    if (!c.relayed) {
      c.relayed = true;
      headSettled(id, c);
    }
  }

  Clock::time_point dueOf(const Connection& c) const {
    const std::chrono::milliseconds head(m_headDeadline.load()), idle(m_idleDeadline.load());
    if (!c.relayed) return c.opened + head;
    if (c.waiting || c.connecting) return c.since + kBackendWait;
    if (c.clientShut) return c.since + kLinger;
    if (c.closing) return c.active + idle;             // the answer still goes out
    if (c.websocket) return Clock::time_point::max();  // the websocket endpoint judges its peers
    if (c.upFlow == Flow::Body) return c.active + idle;
    if (!c.head.empty()) return c.since + head;
    // The HTTP layer answers in its own time, while the client takes what it answers.
    if (c.asked && c.down.empty()) return Clock::time_point::max();
    return c.active + idle;
  }

  void schedule(uint64_t id, Connection& c) {
    const auto due = dueOf(c);
    if (due == c.deadline) return;
    if (c.deadline != Clock::time_point::max()) m_deadlines.erase({c.deadline, id});
    c.deadline = due;
    if (due != Clock::time_point::max()) m_deadlines.emplace(due, id);
  }

  // Frames what the client sent into what goes to the HTTP layer: a whole head once the request
  // before it is answered, and the body its length announces. A head the HTTP layer would not
  // read is answered here.
  void frame(uint64_t id, Connection& c, Clock::time_point now) {
    while (!c.closing && !c.in.empty() && c.up.size() < kRelayBuffer) {
      if (c.upFlow == Flow::Opaque) {
        c.up += c.in;
        c.in.clear();
        return;
      }
      if (c.upFlow == Flow::Body) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(c.in.size(), c.bodyLeft));
        c.up.append(c.in, 0, take);
        c.in.erase(0, take);
        c.bodyLeft -= take;
        if (c.bodyLeft == 0) c.upFlow = Flow::Head;
        continue;
      }
      // The HTTP layer takes one request at a time: the next waits for the answer.
      if (c.asked) return;
      if (c.head.empty()) {
        // Line breaks before a request line are no request, and the HTTP layer does not see them.
        const size_t start = c.in.find_first_not_of("\r\n");
        c.in.erase(0, start == std::string::npos ? c.in.size() : start);
        if (c.in.empty()) return;
        c.since = now;
      }
      size_t i = 0;
      bool ended = false;
      while (i < c.in.size() && !ended && c.head.size() < kMaxHead) {
        c.head.push_back(c.in[i++]);
        ended = endsHead(c.head);
      }
      c.in.erase(0, i);
      if (!ended) {
        if (c.head.size() >= kMaxHead) answerOwn(id, c, 431);
        return;
      }
      requestHead(id, c, now);
    }
  }

  void requestHead(uint64_t id, Connection& c, Clock::time_point now) {
    const HeadReading reading = readHead(c.head);
    if (reading.refusal != 0) return answerOwn(id, c, reading.refusal);
    // The HTTP layer answers some requests without reading their bodies (no route, a method it
    // refuses, a body past its bound, a handler that takes none) and would read what it left as
    // the next request, before the front sees the answer: after a request with a body it is
    // asked to close, so nothing in a body is ever read as a request.
    c.renew = reading.length > 0 && !reading.closes;
    if (c.renew) addHeader(c.head, "Connection: close\r\n");
    c.up += c.head;
    c.head.clear();
    c.asked = true;
    c.askedHead = reading.head;
    c.askedBody = reading.length > 0;
    if (reading.length > 0) {
      c.upFlow = Flow::Body;
      c.bodyLeft = reading.length;
      c.since = now;
    }
  }

  // Follows the HTTP layer's answers through what it sent, and passes them on to the client.
  static void feedDown(Connection& c, const char* p, size_t n) {
    // After the last answer of a closing connection nothing more goes to the client.
    while (n > 0 && !(c.closing && !c.asked)) {
      if (c.downFlow == Flow::Opaque) {
        c.down.append(p, n);
        return;
      }
      if (c.downFlow == Flow::Body) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, c.downLeft));
        c.down.append(p, take);
        c.downLeft -= take;
        p += take;
        n -= take;
        if (c.downLeft == 0) {
          c.downFlow = Flow::Head;
          c.asked = false;
        }
        continue;
      }
      size_t i = 0;
      bool ended = false;
      while (i < n && !ended && c.downHead.size() < kMaxAnswerHead) {
        c.downHead.push_back(p[i++]);
        ended = endsHead(c.downHead);
      }
      p += i;
      n -= i;
      if (ended) {
        answerHead(c);
      } else if (c.downHead.size() >= kMaxAnswerHead) {
        c.down += c.downHead;
        c.downHead.clear();
        c.downFlow = Flow::Opaque;
      }
    }
  }

  static void answerHead(Connection& c) {
    std::string head = std::move(c.downHead);
    c.downHead.clear();
    int status = 0;
    if (head.size() >= 12 && head.compare(0, 5, "HTTP/") == 0) {
      const size_t space = head.find(' ');
      if (space != std::string::npos && space + 3 < head.size()) status = std::atoi(head.c_str() + space + 1);
    }
    if (status == 101) {
      // A websocket from here on.
      c.down += head;
      c.websocket = true;
      c.upFlow = c.downFlow = Flow::Opaque;
      c.asked = false;
      return;
    }
    if (status >= 100 && status < 200) {  // an interim answer; the answer follows
      c.down += head;
      return;
    }
    // The HTTP layer refuses a request before reading its body (no route, another method, a
    // length it does not take), and a handler that takes no body answers before all of it has
    // come: the rest of the body would be taken for the client's next request, so the connection
    // closes after the answer. An answer to a HEAD with a length may be followed by a body (the
    // HTTP layer sends its own error pages whole) or not (a handler's answer): which one came
    // cannot be told, so the connection closes after its head.
    std::string value;
    uint64_t length = 0;
    const bool lengthOfHead =
        c.askedHead && headerValue(head, "content-length", value) && (!parseLength(value, length) || length > 0);
    const bool early = c.askedBody && (status >= 400 || c.upFlow == Flow::Body || !c.up.empty());
    if (c.closing || early || lengthOfHead) {
      c.closing = true;
      if (!headerValue(head, "connection", value) || lowered(value).find("close") == std::string::npos)
        addHeader(head, "Connection: close\r\n");
    } else if (c.renew) {
      // The close the front asked for is between the HTTP layer and the front; the client's
      // connection goes on.
      removeClose(head);
    }
    c.down += head;
    if (c.askedHead || status == 204 || status == 304) {
      c.asked = false;
      return;
    }
    if (headerValue(head, "transfer-encoding", value) || !headerValue(head, "content-length", value) ||
        !parseLength(value, length)) {
      c.downFlow = Flow::Opaque;  // the answer ends with the connection
      return;
    }
    if (length == 0) {
      c.asked = false;
      return;
    }
    c.downFlow = Flow::Body;
    c.downLeft = length;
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
    const auto need = [&] { return 2 + backendNeeds(); };
    if (!room(need()) && !(makeRoomFor(c.peer, id) && room(need()))) return wait();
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
    c.connecting = true;
    m_accepting.insert(id);
    if (connect(c.backend, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      connected(id, c);
      return m_connections.count(id) ? Reach::Done : Reach::Gone;
    }
    if (errno != EINPROGRESS) {
      refuse(id);
      return Reach::Gone;
    }
    return Reach::Done;
  }

  // The connection to the HTTP layer is made; its request goes once the HTTP layer accepts it.
  void connected(uint64_t id, Connection& c) {
    c.connected = true;
    if (acceptedByBackend(c)) {
      c.connecting = false;
      m_accepting.erase(id);
    }
  }

  // The answer is whole and the HTTP layer closes its side, as it was asked to: the client's next
  // request reaches it on a new connection.
  void renew(uint64_t id, Connection& c) {
    close(c.backend);
    c.backend = -1;
    m_accepting.erase(id);
    c.connected = c.connecting = c.backendShut = c.renew = false;
  }

  // The requests of the addresses that hold the fewest connections go first: a crowd's requests
  // that wait hold up no other address's.
  void retryWaiting() {
    if (m_waiting.empty()) return;
    std::vector<std::pair<size_t, uint64_t>> order;
    for (uint64_t id : m_waiting) {
      const Connection& c = m_connections.at(id);
      order.emplace_back(c.peerSet ? c.peerSet->size() : 0, id);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [held, id] : order) {
      if (m_waiting.count(id) == 0) continue;
      const Reach reached = reach(id, m_connections.at(id));
      if (reached == Reach::Waiting) return;
      if (reached == Reach::Done) pump(id);
    }
  }

  void finishConnect(uint64_t id, Connection& c) {
    if (c.connected) return;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(c.backend, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return refuse(id);
    connected(id, c);
    if (!c.connecting) pump(id);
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
      if (!c.clientEof && c.in.size() < kRelayBuffer) {
        const ssize_t n = recv(c.client, buffer, std::min(sizeof buffer, kRelayBuffer - c.in.size()), 0);
        if (n > 0) {
          // Once the connection is closing, what the client sends is read and let go.
          if (!c.closing) c.in.append(buffer, static_cast<size_t>(n));
          c.active = now;
          moved = true;
        } else if (n == 0) {
          c.clientEof = true;
          moved = true;
        } else if (!wouldBlock(errno)) {
          return drop(id);
        }
      }
      frame(id, c, now);
      if (!c.relayed) {
        if (!c.asked) {
          if (c.clientEof) return drop(id);
          continue;
        }
        c.relayed = true;
        headSettled(id, c);
      }
      if (c.asked && c.backend < 0 && !c.waiting && !c.closing) {
        if (reach(id, c) == Reach::Gone) return;
        moved = true;
      }
      // The client has ended between requests on a connection the HTTP layer has closed.
      if (c.clientEof && c.in.empty() && !c.asked && c.backend < 0 && !c.waiting && !c.closing) {
        c.closing = true;
        moved = true;
      }
      const bool through = c.backend >= 0 && !c.waiting && !c.connecting;
      if (through && !c.up.empty() && !c.backendShut) {
        const ssize_t n = send(c.backend, c.up.data(), c.up.size(), MSG_NOSIGNAL);
        if (n > 0) {
          c.up.erase(0, static_cast<size_t>(n));
          moved = true;
        } else if (n < 0 && !wouldBlock(errno)) {
          // The HTTP layer has closed, perhaps having answered before it read the whole body:
          // nothing more goes to it, and its answer is still read and passed on.
          c.up.clear();
          c.backendShut = c.closing = true;
          moved = true;
        }
      }
      if (through && c.clientEof && c.in.empty() && c.up.empty() && !c.backendShut) {
        shutdown(c.backend, SHUT_WR);
        c.backendShut = true;
      }
      if (through && c.down.size() < kRelayBuffer) {
        const ssize_t n = recv(c.backend, buffer, std::min(sizeof buffer, kRelayBuffer - c.down.size()), 0);
        if (n > 0) {
          c.active = now;
          feedDown(c, buffer, static_cast<size_t>(n));
          if (c.renew && !c.asked && !c.closing && c.downFlow == Flow::Head && c.downHead.empty()) renew(id, c);
          moved = true;
        } else if (n == 0 || !wouldBlock(errno)) {
          // The HTTP layer has ended the connection (a reset among the ways): what it sent goes
          // out, then the client's ends.
          c.backendEof = c.closing = true;
          c.asked = false;
          c.down += c.downHead;
          c.downHead.clear();
          moved = true;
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
      if (c.closing && !c.asked) {
        if (c.backend >= 0) {
          close(c.backend);
          c.backend = -1;
        }
        if (c.down.empty()) {
          if (!c.clientShut) {
            shutdown(c.client, SHUT_WR);
            c.clientShut = true;
            c.since = now;
          }
          if (c.clientEof) return drop(id);
        }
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
  std::set<uint64_t> m_accepting;  // connecting or connected, and not yet accepted by the HTTP layer
  std::vector<int> m_spares;
  Clock::time_point m_backendPendingSince = Clock::time_point::max();
  Clock::time_point m_capCheck = Clock::time_point::max();  // when the heads' caps are looked at again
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
