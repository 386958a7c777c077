#include "server/GrpcServer.h"

#include <chrono>

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

namespace services {
namespace {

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

  void shutdown() override {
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
  const std::string address = std::string(localOnly ? "127.0.0.1" : "0.0.0.0") + ":" + std::to_string(port);
  grpc::ServerBuilder builder;
  // With port reuse on, a second server could bind a port that another one serves already and
  // calls would land on either.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  applyServerLimits(builder);
  int selectedPort = port;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &selectedPort);
  for (const auto& service : services) builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || selectedPort == 0) return nullptr;
  return std::make_unique<GrpcServerImpl>(selectedPort, std::move(server), std::move(services));
}

}  // namespace services
