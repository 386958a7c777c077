#pragma once
// One gRPC server on one TCP port, without transport security, serving a list of services.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <grpcpp/impl/codegen/service_type.h>

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace services {

// The threads one server may run, its pollers included; every call in progress holds one. Past it
// gRPC answers every new call RESOURCE_EXHAUSTED, so whoever puts services on one server keeps the
// calls its services let clients hold open (each service caps and refuses them) at most
// kMaxServerThreads - kServerPollerThreads - kServerHeadroomThreads: held calls alone can then
// never take the threads that short calls are served on.
constexpr int kMaxServerThreads = 128;
// The threads that wait for new calls.
constexpr int kServerPollerThreads = 2;
// Threads left for short calls when every held call is open.
constexpr int kServerHeadroomThreads = 32;
constexpr int kMaxHeldServerCalls = kMaxServerThreads - kServerPollerThreads - kServerHeadroomThreads;
// The server pings each connection this often, and closes one whose peer has not answered within
// the timeout, cancelling its calls.
constexpr std::chrono::milliseconds kKeepaliveTime{20000};
constexpr std::chrono::milliseconds kKeepaliveTimeout{10000};

// Sets the thread quota, the pollers and the keepalive above on a builder; createServer does, and
// so does any other server of the device's services. A test host may shorten the keepalive.
void applyServerLimits(grpc::ServerBuilder& builder, std::chrono::milliseconds keepaliveTime = kKeepaliveTime,
                       std::chrono::milliseconds keepaliveTimeout = kKeepaliveTimeout);

class GrpcServer {
 public:
  // Shuts the server down (calls in progress are cancelled at once) and releases it.
  virtual ~GrpcServer() = default;
  // Shuts the server down now; the handle keeps the stopped server until it is destroyed.
  virtual void shutdown() = 0;
  // As shutdown(), but calls in progress have `grace` to end before they are cancelled.
  virtual void drain(std::chrono::milliseconds grace) = 0;
  // Blocks until the server has shut down.
  virtual void wait() = 0;
  // The port the server bound.
  virtual std::int32_t port() const = 0;
};

// Listens on 127.0.0.1 (localOnly) or 0.0.0.0 at port (0: a free one) and serves the services in
// list order; holds them as long as the handle exists. Returns none when the server cannot start
// (the port is taken, for instance). Two servers never share a port: port reuse is off. The port
// keeps listening while the process has no descriptor to spare: an accept that fails pauses (up to
// a second) and is tried again. It holds connections within the bounds of ConnectionBounds.h (for
// the process's descriptor limit at each accept), closing the idlest to make room for a newcomer.
// A test host may shorten the keepalive.
std::unique_ptr<GrpcServer> createServer(std::vector<std::shared_ptr<grpc::Service>> services, std::int32_t port,
                                         bool localOnly, std::chrono::milliseconds keepaliveTime = kKeepaliveTime,
                                         std::chrono::milliseconds keepaliveTimeout = kKeepaliveTimeout);

}  // namespace services
