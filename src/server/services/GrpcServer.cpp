#include "server/GrpcServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/server_interceptor.h>

#include "log/log.h"
#include "server/ConnectionBounds.h"

namespace services {
namespace {

// The longest pause of an accept that failed for want of descriptors or memory.
constexpr int kMaxAcceptPauseMs = 1000;

// The descriptor gRPC serves a call's connection on, from the peer text gRPC gives a connection
// handed over as a descriptor ("fd:12"); -1 for any other.
int connectionOf(const std::string& peer) {
  constexpr char kPrefix[] = "fd:";
  if (peer.compare(0, sizeof kPrefix - 1, kPrefix) != 0 || peer.size() == sizeof kPrefix - 1) return -1;
  int fd = 0;
  for (size_t i = sizeof kPrefix - 1; i < peer.size(); ++i) {
    if (peer[i] < '0' || peer[i] > '9' || fd > 100000000) return -1;
    fd = fd * 10 + (peer[i] - '0');
  }
  return fd;
}

// Tells the bounds when a call begins and ends on a connection, so that the acceptor closes idle
// connections before busy ones.
class CallActivity final : public grpc::experimental::Interceptor {
 public:
  CallActivity(grpc::experimental::ServerRpcInfo* info, std::shared_ptr<ConnectionBounds> bounds)
      : m_info(info), m_bounds(std::move(bounds)) {}
  ~CallActivity() override {
    if (m_began) m_bounds->callEnded(m_ticket);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // The call's peer is known from its initial metadata on.
    if (!m_began &&
        methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      m_ticket = m_bounds->callBegan(connectionOf(m_info->server_context()->peer()));
      m_began = true;
    }
    methods->Proceed();
  }

 private:
  grpc::experimental::ServerRpcInfo* m_info;
  std::shared_ptr<ConnectionBounds> m_bounds;
  ConnectionBounds::Ticket m_ticket;
  bool m_began = false;
};

class CallActivityFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallActivityFactory(std::shared_ptr<ConnectionBounds> bounds) : m_bounds(std::move(bounds)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new CallActivity(info, m_bounds);
  }

 private:
  std::shared_ptr<ConnectionBounds> m_bounds;
};

// Takes the server's connections on a listening socket of its own and hands each to gRPC. The
// listener of this gRPC version stops for good once an accept fails (as it does when every
// descriptor is taken by a flood of connections elsewhere in the process); this one pauses and
// accepts again, so the port keeps listening through such a flood and serves once it is over.
//
// It also keeps the port's connections within their bounds. gRPC owns each descriptor it is
// handed, so the acceptor watches a duplicate of it: the duplicate reports the connection's end
// (gRPC shuts a connection down before it closes it), and shutting the duplicate down ends the
// connection for gRPC too, which then closes its own descriptor.
class Acceptor {
 public:
  // Binds 127.0.0.1 (localOnly) or 0.0.0.0 at `port` (0: a free one) and listens. -1 when the
  // address cannot be bound.
  static int listenOn(bool localOnly, int port, int& boundPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // As gRPC's own listener does: a port whose last connections linger in TIME_WAIT is taken
    // again at once. Port reuse (SO_REUSEPORT) stays off, so no second server shares it.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(localOnly ? INADDR_LOOPBACK : INADDR_ANY);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd);
      return -1;
    }
    boundPort = ntohs(address.sin_port);
    return fd;
  }

  // Takes over the listening socket. Throws std::runtime_error when the thread's wake-up or its
  // watch cannot be made.
  Acceptor(int listener, grpc::Server& server, std::shared_ptr<ConnectionBounds> bounds)
      : m_listener(listener), m_server(server), m_bounds(std::move(bounds)) {
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_poll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_wake < 0 || m_poll < 0) {
      const int error = errno;
      if (m_wake >= 0) ::close(m_wake);
      if (m_poll >= 0) ::close(m_poll);
      ::close(m_listener);
      throw std::runtime_error(std::string("eventfd/epoll_create1: ") + std::strerror(error));
    }
    watch(m_wake, kWakeTag, EPOLLIN);
    watch(m_listener, kListenerTag, EPOLLIN);
    m_thread = std::thread([this] { run(); });
  }

  // Stops accepting and closes the port; connections handed over stay with gRPC.
  ~Acceptor() {
    const uint64_t one = 1;
    while (::write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m_thread.join();
    for (const auto& watched : m_watched) ::close(watched.second.duplicate);
    ::close(m_poll);
    ::close(m_wake);
    ::close(m_listener);
  }

  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

 private:
  static constexpr uint64_t kWakeTag = 0;
  static constexpr uint64_t kListenerTag = 1;

  struct Watched {
    int connection = -1;  // gRPC's descriptor
    int duplicate = -1;   // ours
  };

  void watch(int fd, uint64_t tag, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    if (::epoll_ctl(m_poll, EPOLL_CTL_ADD, fd, &event) != 0)
      throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
  }

  // Forgets a connection that has gone, or (shut) ends it first.
  void drop(std::unordered_map<uint64_t, Watched>::iterator it, bool shut) {
    // The duplicate shares its file with gRPC's descriptor, which stays open for a while: the watch
    // goes before the duplicate does.
    ::epoll_ctl(m_poll, EPOLL_CTL_DEL, it->second.duplicate, nullptr);
    if (shut) ::shutdown(it->second.duplicate, SHUT_RDWR);
    ::close(it->second.duplicate);
    m_tags.erase(it->second.connection);
    m_watched.erase(it);
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    int pauseMs = 0;  // after a failed accept: how long to wait before the next; 0 while accepting
    Clock::time_point resumeAt;
    std::vector<epoll_event> events(64);
    for (;;) {
      int timeoutMs = -1;
      if (pauseMs > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(resumeAt - Clock::now()).count();
        timeoutMs = static_cast<int>(std::max<long long>(0, left));
      }
      const int ready = ::epoll_wait(m_poll, events.data(), static_cast<int>(events.size()), timeoutMs);
      if (ready < 0 && errno != EINTR) {
        // Nothing to mend here: no busy loop either.
        std::this_thread::sleep_for(std::chrono::milliseconds(kMaxAcceptPauseMs));
        continue;
      }
      bool accept = false;
      for (int i = 0; i < ready; ++i) {
        const uint64_t tag = events[static_cast<size_t>(i)].data.u64;
        if (tag == kWakeTag) return;
        if (tag == kListenerTag) {
          accept = true;
          continue;
        }
        auto it = m_watched.find(tag);
        if (it == m_watched.end()) continue;
        m_bounds->remove(it->second.connection);
        drop(it, false);
      }
      if (pauseMs > 0) {
        if (Clock::now() < resumeAt) continue;
        // The pause is over: listen again.
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kListenerTag;
        ::epoll_ctl(m_poll, EPOLL_CTL_ADD, m_listener, &event);
        accept = true;
      }
      if (!accept) continue;
      const int failed = acceptOne();
      if (failed == 0) {
        if (pauseMs != 0) ZLOG_INFO("%s", "The gRPC port accepts connections again");
        pauseMs = 0;
        continue;
      }
      // Out of descriptors (EMFILE, ENFILE) or memory (ENOBUFS, ENOMEM), or anything else: the
      // connections wait in the backlog while the pauses grow, and the port stays open. The listener
      // is not watched meanwhile: it stays readable all through the pause.
      if (pauseMs == 0) ZLOG_WARNING("The gRPC port cannot accept (%s): trying again shortly", std::strerror(failed));
      ::epoll_ctl(m_poll, EPOLL_CTL_DEL, m_listener, nullptr);
      pauseMs = std::min(kMaxAcceptPauseMs, std::max(50, 2 * pauseMs));
      resumeAt = Clock::now() + std::chrono::milliseconds(pauseMs);
    }
  }

  // Accepts one connection, if one waits, and hands it to gRPC; 0, or the errno that stopped it.
  int acceptOne() {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int connection =
        ::accept4(m_listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) {
      const int error = errno;
      if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EPROTO)
        return 0;
      return error;
    }
    // Without a watch the connection could not be bounded: it waits for a descriptor as the
    // backlog's do, on its peer's side (closed before its first byte is read, a client connects again).
    const int duplicate = ::fcntl(connection, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
      const int error = errno;
      ::close(connection);
      return error;
    }
    const uint64_t tag = m_nextTag++;
    epoll_event event{};
    event.events = EPOLLRDHUP;  // with EPOLLHUP and EPOLLERR, always reported
    event.data.u64 = tag;
    if (::epoll_ctl(m_poll, EPOLL_CTL_ADD, duplicate, &event) != 0) {
      const int error = errno;
      ::close(duplicate);
      ::close(connection);
      return error;
    }
    // A descriptor number taken again belongs to a connection gRPC has closed.
    if (auto gone = m_tags.find(connection); gone != m_tags.end()) drop(m_watched.find(gone->second), false);
    m_watched[tag] = Watched{connection, duplicate};
    m_tags[connection] = tag;

    char peer[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address.sin_addr, peer, sizeof peer);
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) descriptors.rlim_cur = 1024;
    // Bytes waiting on a connection are a call on its way to the service, which it counts only once
    // the call's metadata is read.
    const auto unread = [this](int fd) {
      const auto found = m_tags.find(fd);
      if (found == m_tags.end()) return false;
      int pending = 0;
      return ::ioctl(m_watched.at(found->second).duplicate, FIONREAD, &pending) == 0 && pending > 0;
    };
    const auto closed = m_bounds->admit(connection, peer, connectionLimitsFor(descriptors.rlim_cur), unread);
    if (closed.size() == 1 && closed.front() == connection) {
      // Every connection of the bound carries a call: the newcomer is closed before any call of
      // it runs, and its client sees the port unavailable.
      drop(m_watched.find(tag), false);
      ::close(connection);
      return 0;
    }
    for (int victim : closed) {
      auto it = m_tags.find(victim);
      if (it != m_tags.end()) drop(m_watched.find(it->second), true);
    }
    if (!closed.empty()) noteClosed(peer, closed.size());

    const int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    grpc::AddInsecureChannelFromFd(&m_server, connection);  // gRPC owns the descriptor now
    return 0;
  }

  // One line for a run of closings, however many connections a peer opens.
  void noteClosed(const char* peer, size_t count) {
    const auto now = std::chrono::steady_clock::now();
    m_closedSinceNote += count;
    if (now - m_lastNote < std::chrono::seconds(10)) return;
    ZLOG_WARNING("The gRPC port holds its most connections: closed the idlest %zu for newcomers (the last from %s)",
                 m_closedSinceNote, peer);
    m_closedSinceNote = 0;
    m_lastNote = now;
  }

  const int m_listener;
  int m_wake = -1;
  int m_poll = -1;
  grpc::Server& m_server;
  std::shared_ptr<ConnectionBounds> m_bounds;
  std::unordered_map<uint64_t, Watched> m_watched;  // by tag
  std::unordered_map<int, uint64_t> m_tags;         // by gRPC's descriptor
  uint64_t m_nextTag = kListenerTag + 1;
  size_t m_closedSinceNote = 0;
  std::chrono::steady_clock::time_point m_lastNote{};
  std::thread m_thread;
};

class GrpcServerImpl final : public GrpcServer {
 public:
  GrpcServerImpl(std::int32_t selectedPort, std::unique_ptr<grpc::Server> server,
                 std::vector<std::shared_ptr<grpc::Service>> services)
      : m_selectedPort(selectedPort), m_server(std::move(server)), m_services(std::move(services)) {}

  // The server goes before the services it calls.
  ~GrpcServerImpl() override {
    shutdown();
    m_server.reset();
  }

  // Starts accepting on `listener`; the acceptor stops before the server does.
  void acceptOn(int listener, std::shared_ptr<ConnectionBounds> bounds) {
    m_acceptor = std::make_unique<Acceptor>(listener, *m_server, std::move(bounds));
  }

  void shutdown() override { drain(std::chrono::milliseconds(0)); }

  void drain(std::chrono::milliseconds grace) override {
    m_acceptor.reset();
    // Calls still in progress at the deadline are cancelled; gRPC still waits for their methods to
    // return.
    if (m_server) m_server->Shutdown(std::chrono::system_clock::now() + grace);
  }

  void wait() override {
    if (m_server) m_server->Wait();
  }

  std::int32_t port() const override { return m_selectedPort; }

 private:
  std::int32_t m_selectedPort;
  std::unique_ptr<grpc::Server> m_server;
  std::vector<std::shared_ptr<grpc::Service>> m_services;
  std::unique_ptr<Acceptor> m_acceptor;
};

}  // namespace

void applyServerLimits(grpc::ServerBuilder& builder, std::chrono::milliseconds keepaliveTime,
                       std::chrono::milliseconds keepaliveTimeout) {
  // Every call in progress holds one of the server's threads; past the quota gRPC answers new calls
  // RESOURCE_EXHAUSTED itself, so no client can make the server grow without bound.
  grpc::ResourceQuota quota("device-grpc-server");
  quota.SetMaxThreads(kMaxServerThreads);
  builder.SetResourceQuota(quota);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kServerPollerThreads);
  // A client that went away without closing (a machine switched off, a cable pulled) would hold
  // its calls, and their places, for as long as the connection seems to live: the server pings
  // each connection, also while a call waits on it without data, and one whose peer does not
  // answer is closed and its calls cancelled.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(keepaliveTime.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(keepaliveTimeout.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
}

std::unique_ptr<GrpcServer> createServer(std::vector<std::shared_ptr<grpc::Service>> services, std::int32_t port,
                                         bool localOnly, std::chrono::milliseconds keepaliveTime,
                                         std::chrono::milliseconds keepaliveTimeout) {
  int selectedPort = 0;
  const int listener = Acceptor::listenOn(localOnly, port, selectedPort);
  if (listener < 0) return nullptr;
  grpc::ServerBuilder builder;
  applyServerLimits(builder, keepaliveTime, keepaliveTimeout);
  auto bounds = std::make_shared<ConnectionBounds>();
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<CallActivityFactory>(bounds));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  for (const auto& service : services) builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    ::close(listener);
    return nullptr;
  }
  auto handle = std::make_unique<GrpcServerImpl>(selectedPort, std::move(server), std::move(services));
  handle->acceptOn(listener, std::move(bounds));
  return handle;
}

}  // namespace services
