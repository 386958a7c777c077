#include "server/GrpcServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "remoteparam/ParameterRpcHandler.h"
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

// While every descriptor of the process is taken, a connection to the port waits in the backlog;
// once descriptors are free again the server accepts and serves as before: the port was never
// given up.
TEST(GrpcServer, KeepsListeningThroughAnAcceptWithoutDescriptors) {
  auto server = services::createServer(bareService(), 0, true);
  ASSERT_TRUE(server);
  ASSERT_EQ(callIds(server->port()), grpc::StatusCode::UNIMPLEMENTED);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The client's socket is made first: connecting needs no further descriptor.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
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
  std::this_thread::sleep_for(1500ms);  // the server tries to accept it, and fails, meanwhile
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(callIds(server->port()), grpc::StatusCode::UNIMPLEMENTED);
  ::close(client);
}

}  // namespace
