#pragma once
// The device on the network: one gRPC server on all interfaces, the description document server
// and one SSDP announcer per local IPv4 address, restarted when the machine's addresses change. An
// interface list that cannot be read at all (while every descriptor is taken, say) is no change:
// nothing restarts, so the gRPC port stays the one announced.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/impl/codegen/service_type.h>

#include "server/HttpServer.h"

namespace services {

// A running announcer for one address; destroying it ends that address's announcements.
class UpnpService {
 public:
  virtual ~UpnpService() = default;
};

// Announces the root device on the interface that has ip: USN "uuid:" + uniqueDeviceId, the given
// LOCATION and NT, SERVER "OS/1.0, UPnP/1.0, Product/1.0". Throws what the announcer's start throws.
std::unique_ptr<UpnpService> startUpnpService(const std::string& ip, const std::string& uniqueDeviceId,
                                              const std::string& location, const std::string& notificationType);

}  // namespace services

namespace endpoint {

class Server {
 public:
  // Stops the job, then the announcers (last to first), the gRPC server and the description server.
  // Must not run on the job's own thread.
  virtual ~Server() = default;
  // The running gRPC server's port; 0 while none runs (also during a restart).
  virtual std::int32_t port() const = 0;
  // The port of the description server started last; 0 before the first.
  virtual std::int32_t http_port() const = 0;
};

// Where the job reads the machine's IPv4 addresses (dotted decimal, in interface order); throws
// when there is none. The default reads the interfaces (upnp::service::get_local_ip_addresses_v4).
using AddressSource = std::function<std::vector<std::string>()>;

struct ServerOptions {
  AddressSource addresses;                       // empty: the machine's interfaces
  std::chrono::milliseconds readInterval{5000};  // between two address reads
};

// Starts the job and returns at once; failures are only logged. deviceInformation is called on the
// job's thread and on the description server's thread, possibly at once.
std::unique_ptr<Server> createServer(std::function<services::HttpServer::DeviceInformation()> deviceInformation,
                                     std::vector<std::shared_ptr<grpc::Service>> services, bool announce,
                                     std::uint16_t grpcPort, std::uint16_t httpPort);
std::unique_ptr<Server> createServer(std::function<services::HttpServer::DeviceInformation()> deviceInformation,
                                     std::vector<std::shared_ptr<grpc::Service>> services, bool announce,
                                     std::uint16_t grpcPort, std::uint16_t httpPort, ServerOptions options);

}  // namespace endpoint
