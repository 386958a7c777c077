#include "server/GrpcServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "remoteparam/ParameterRpcHandler.h"
#include "support/CpuCost.h"
#include "support/TestSupport.h"
#include "zio/parameter/parameter_service.grpc.pb.h"

using namespace std::chrono_literals;

namespace {

// The status of one call, UNAVAILABLE when nothing serves the port.
grpc::StatusCode callIds(int port) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = zio::parameter::Parameter::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  zio::parameter::ParamVoid request;
  zio::parameter::Ids ids;
  return stub->GetParameterIds(&context, request, &ids).error_code();
}

std::vector<std::shared_ptr<grpc::Service>> bareService() {
  return {std::make_shared<zio::parameter::Parameter::Service>()};
}

// The CPU time of the whole process so far, every thread's.
double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// A peer that opens an HTTP/2 connection (the preface and its settings) and then does nothing,
// answering nothing either. -1 when it cannot connect.
int idleHttp2Peer(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";  // and empty SETTINGS
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::send(fd, kPreface, sizeof kPreface - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kPreface - 1)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has ended the connection: what it sent is read and dropped, without waiting.
bool endedByServer(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return true;
    if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// Sets the process's descriptor limit while it exists.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
    rlimit low = m_saved;
    low.rlim_cur = std::min(m_saved.rlim_cur, soft);
    m_set = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
  bool set() const { return m_set; }

 private:
  rlimit m_saved{};
  bool m_set = false;
};

TEST(GrpcServer, PicksAFreePortAndServesTheServices) {
  auto server = services::createServer(bareService(), 0, true);
  ASSERT_TRUE(server);
  EXPECT_GT(server->port(), 0);
  EXPECT_EQ(callIds(server->port()), grpc::StatusCode::UNIMPLEMENTED);  // the bare base answered
  const int port = server->port();
  server.reset();
  EXPECT_EQ(callIds(port), grpc::StatusCode::UNAVAILABLE);
}

TEST(GrpcServer, RefusesATakenPortAndTakesItAgainOnceFree) {
  auto first = services::createServer(bareService(), 0, true);
  ASSERT_TRUE(first);
  const int port = first->port();
  EXPECT_FALSE(services::createServer(bareService(), port, true));  // no sharing of a port
  first.reset();
  auto again = services::createServer(bareService(), port, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port(), port);

  // A port held by a socket that is not gRPC at all.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ::listen(fd, 1);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  EXPECT_FALSE(services::createServer(bareService(), ntohs(sin.sin_port), true));
  ::close(fd);
}

TEST(GrpcServer, TwoServersAskingForAnyPortGetDifferentOnes) {
  auto a = services::createServer(bareService(), 0, false);
  auto b = services::createServer(bareService(), 0, false);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->port(), b->port());
}

TEST(GrpcServer, DestructionCancelsAnOpenStreamAndWaitsForItsMethod) {
  auto handler = std::make_shared<ParameterRpcHandler>();
  auto server = services::createServer({handler}, 0, true);
  ASSERT_TRUE(server);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials());
  auto stub = zio::parameter::Parameter::NewStub(channel);
  grpc::ClientContext context;
  auto stream = stub->ParameterNotification(&context, zio::parameter::ParamVoid());
  stream->WaitForInitialMetadata();
  std::thread reader([&] {
    zio::parameter::ParamNotify message;
    while (stream->Read(&message)) {
    }
  });
  const auto started = std::chrono::steady_clock::now();
  server.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  reader.join();
  EXPECT_FALSE(stream->Finish().ok());
  EXPECT_LT(took, 5s);
  RecordProperty("teardown_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// While every descriptor of the process is taken, a connection to the port waits in the backlog
// and the acceptor waits too, taking a small share of the CPU that a thread spinning beside it gets
// meanwhile; once descriptors are free again the server accepts and serves as before: the port was
// never given up.
TEST(GrpcServer, KeepsListeningThroughAnAcceptWithoutDescriptorsAndWaitsMeanwhile) {
  auto server = services::createServer(bareService(), 0, true);
  ASSERT_TRUE(server);
  ASSERT_EQ(callIds(server->port()), grpc::StatusCode::UNIMPLEMENTED);

  // The client's socket is made first: connecting needs no further descriptor.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  double spinnerCpu = 0;
  double otherCpu = 0;
  {
    DescriptorLimit limit(4096);
    ASSERT_TRUE(limit.set());
    rlimit low{};
    ::getrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> held;
    for (rlim_t i = 0; i < low.rlim_cur; ++i) {
      const int fd = ::dup(client);
      if (fd < 0) break;
      held.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(server->port()));
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);  // into the backlog

    // The server tries to accept it, and fails, meanwhile. A thread that spins beside it shows
    // what a thread that never waits would get of this machine now.
    const double processBefore = processCpuSeconds();
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
      const double began = testsupport::threadCpuSeconds();
      while (!stop.load(std::memory_order_relaxed)) {
      }
      spinnerCpu = testsupport::threadCpuSeconds() - began;
    });
    std::this_thread::sleep_for(1500ms);
    stop = true;
    spinner.join();
    otherCpu = processCpuSeconds() - processBefore - spinnerCpu;
    for (int fd : held) ::close(fd);
  }
  RecordProperty("starved_cpu_ms", static_cast<int>(otherCpu * 1000));
  RecordProperty("spinner_cpu_ms", static_cast<int>(spinnerCpu * 1000));
  EXPECT_GT(spinnerCpu, 0.0);
  EXPECT_LT(otherCpu, spinnerCpu / 5) << "the server took " << otherCpu << " s of CPU while a spinning thread got "
                                      << spinnerCpu << " s";

  EXPECT_EQ(callIds(server->port()), grpc::StatusCode::UNIMPLEMENTED);
  ::close(client);
}

// The acceptor watches each connection beside gRPC: a connection gRPC ends (here a peer that
// stops answering the keepalive) ends for the peer too, and its place is free again.
TEST(GrpcServer, AConnectionTheServerEndsIsEndedForItsPeer) {
  auto server = services::createServer(bareService(), 0, true, 200ms, 200ms);
  ASSERT_TRUE(server);
  const int peer = idleHttp2Peer(server->port());
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(testsupport::eventually([&] { return endedByServer(peer); }));
  ::close(peer);
  EXPECT_EQ(callIds(server->port()), grpc::StatusCode::UNIMPLEMENTED);
}

// Descriptors of the process now.
int openDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count - 3;  // ".", ".." and the folder's own
}

// Idle connections from the address a client's stream comes from make room for one another; the
// stream, the client's further calls and a newcomer are served, and the server holds no more than
// its share of the descriptors.
TEST(GrpcServer, IdleConnectionsFromOneAddressMakeRoomForOneAnotherNotForACallInProgress) {
  auto handler = std::make_shared<ParameterRpcHandler>();
  auto server = services::createServer({handler}, 0, true);
  ASSERT_TRUE(server);
  const std::string address = "127.0.0.1:" + std::to_string(server->port());
  // At 256 descriptors the port holds at most 32 connections, 16 from one address.
  DescriptorLimit limit(256);
  ASSERT_TRUE(limit.set());
  const int before = openDescriptors();

  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  auto stub = zio::parameter::Parameter::NewStub(channel);
  grpc::ClientContext streamContext;
  auto stream = stub->ParameterNotification(&streamContext, zio::parameter::ParamVoid());
  stream->WaitForInitialMetadata();  // the stream's method runs

  constexpr int kIdle = 64;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = idleHttp2Peer(server->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The stream holds one of the address's 16 places; the idle connections share the others.
  const auto ended = [&] {
    return static_cast<int>(std::count_if(idle.begin(), idle.end(), [](int fd) { return endedByServer(fd); }));
  };
  EXPECT_TRUE(testsupport::eventually([&] { return ended() >= kIdle - 15; })) << ended() << " of " << kIdle << " ended";
  // Besides the peers' own: the server's side of the held ones, and the acceptor's watch on each, at
  // most (gRPC closes its side of an ended one shortly after).
  EXPECT_TRUE(testsupport::eventually([&] { return openDescriptors() - before <= kIdle + 2 * 16 + 8; }))
      << openDescriptors() - before << " descriptors more than before";

  handler->notifyChangedParameters({1}, "device");
  zio::parameter::ParamNotify message;
  ASSERT_TRUE(stream->Read(&message)) << "the stream was ended";
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  zio::parameter::Ids ids;
  EXPECT_TRUE(stub->GetParameterIds(&context, zio::parameter::ParamVoid(), &ids).ok());
  EXPECT_EQ(callIds(server->port()), grpc::StatusCode::OK);  // a newcomer on a channel of its own

  for (int fd : idle) ::close(fd);
  streamContext.TryCancel();
  stream->Finish();
}

}  // namespace
