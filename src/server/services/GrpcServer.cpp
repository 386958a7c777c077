#include "server/GrpcServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>

#include "log/log.h"

namespace services {
namespace {

// The longest pause of an accept that failed for want of descriptors or memory.
constexpr int kMaxAcceptPauseMs = 1000;

// Takes the server's connections on a listening socket of its own and hands each to gRPC. The
// listener of this gRPC version stops for good once an accept fails (as it does when every
// descriptor is taken by a flood of connections elsewhere in the process); this one pauses and
// accepts again, so the port keeps listening through such a flood and serves once it is over.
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

  // Takes over the listening socket. Throws std::runtime_error when the thread's wake-up cannot
  // be made.
  Acceptor(int listener, grpc::Server& server) : m_listener(listener), m_server(server) {
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
      ::close(m_listener);
      throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
    m_thread = std::thread([this] { run(); });
  }

  // Stops accepting and closes the port; connections handed over stay with gRPC.
  ~Acceptor() {
    const uint64_t one = 1;
    while (::write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m_thread.join();
    ::close(m_wake);
    ::close(m_listener);
  }

  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

 private:
  void run() {
    int pauseMs = 0;  // after a failed accept: how long to wait before the next; 0 while accepting
    for (;;) {
      if (pauseMs > 0) {
        // Only the wake-up is watched: the listener stays readable all through the pause.
        pollfd wake{m_wake, POLLIN, 0};
        if (::poll(&wake, 1, pauseMs) > 0) return;
      } else {
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_listener, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno != EINTR) pauseMs = kMaxAcceptPauseMs;  // nothing to mend here: no busy loop either
          continue;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents == 0) continue;
      }
      const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (connection >= 0) {
        if (pauseMs != 0) ZLOG_INFO("%s", "The gRPC port accepts connections again");
        pauseMs = 0;
        const int on = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        grpc::AddInsecureChannelFromFd(&m_server, connection);  // gRPC owns the descriptor now
        continue;
      }
      const int error = errno;
      if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EPROTO) {
        pauseMs = 0;
        continue;
      }
      // Out of descriptors (EMFILE, ENFILE) or memory (ENOBUFS, ENOMEM), or anything else: the
      // connections wait in the backlog while the pauses grow, and the port stays open.
      if (pauseMs == 0) ZLOG_WARNING("The gRPC port cannot accept (%s): trying again shortly", std::strerror(error));
      pauseMs = std::min(kMaxAcceptPauseMs, std::max(50, 2 * pauseMs));
    }
  }

  const int m_listener;
  int m_wake = -1;
  grpc::Server& m_server;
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
  void acceptOn(int listener) { m_acceptor = std::make_unique<Acceptor>(listener, *m_server); }

  void shutdown() override {
    m_acceptor.reset();
    // A deadline of now cancels the calls in progress; gRPC still waits for their methods to return.
    if (m_server) m_server->Shutdown(std::chrono::system_clock::now());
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
                                         bool localOnly) {
  int selectedPort = 0;
  const int listener = Acceptor::listenOn(localOnly, port, selectedPort);
  if (listener < 0) return nullptr;
  grpc::ServerBuilder builder;
  applyServerLimits(builder);
  for (const auto& service : services) builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    ::close(listener);
    return nullptr;
  }
  auto handle = std::make_unique<GrpcServerImpl>(selectedPort, std::move(server), std::move(services));
  handle->acceptOn(listener);
  return handle;
}

}  // namespace services
