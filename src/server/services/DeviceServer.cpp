#include "server/DeviceServer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "log/log.h"
#include "server/GrpcServer.h"
#include "server/InterfaceAddresses.h"
#include "server/UpnpSession.h"

namespace services {
namespace {

class UpnpServiceImpl final : public UpnpService {
 public:
  explicit UpnpServiceImpl(std::unique_ptr<upnp::Session> session) : m_session(std::move(session)) {}

 private:
  std::unique_ptr<upnp::Session> m_session;
};

}  // namespace

std::unique_ptr<UpnpService> startUpnpService(const std::string& ip, const std::string& uniqueDeviceId,
                                              const std::string& location, const std::string& notificationType) {
  const upnp::service::Service record{notificationType, "uuid:" + uniqueDeviceId, location,
                                      "OS/1.0, UPnP/1.0, Product/1.0"};
  return std::make_unique<UpnpServiceImpl>(upnp::service::create(ip, [record] { return record; }));
}

}  // namespace services

namespace endpoint {
namespace {

class ServerImpl final : public Server {
 public:
  ServerImpl(std::function<services::HttpServer::DeviceInformation()> deviceInformation,
             std::vector<std::shared_ptr<grpc::Service>> services, bool announce, std::uint16_t grpcPort,
             std::uint16_t httpPort, ServerOptions options)
      : m_services(std::move(services)),
        m_deviceInformation(std::move(deviceInformation)),
        m_announce(announce),
        m_requestedGrpcPort(grpcPort),
        m_requestedHttpPort(httpPort),
        m_addresses(options.addresses ? std::move(options.addresses) : upnp::service::get_local_ip_addresses_v4),
        m_readInterval(options.readInterval) {
    m_job = std::thread([this] { runChangedIpJob(); });
  }

  ~ServerImpl() override {
    {
      std::lock_guard<std::mutex> lock(m_stopMutex);
      m_stopRequested = true;
    }
    m_stopSignal.notify_all();
    if (m_job.joinable()) m_job.join();
  }

  std::int32_t port() const override { return m_grpcPort.load(); }
  std::int32_t http_port() const override { return m_httpPort.load(); }

 private:
  struct Announcer {
    std::string address;
    std::unique_ptr<services::UpnpService> service;  // none while its start keeps failing
  };

  // The job's working state; only the job's thread touches it.
  struct JobState {
    std::vector<std::string> addresses;  // the list of the last restart
    std::unique_ptr<services::GrpcServer> grpc;
    std::unique_ptr<services::HttpServer> http;
    std::vector<Announcer> announcers;
    bool restartAll = true;   // the next successful read restarts everything
    std::string readFailure;  // what the last address read failed with; empty after a good read
  };

  void runChangedIpJob() {
    JobState state;
    auto nextRead = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_stopMutex);
    while (!m_stopRequested) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextRead) {
        nextRead = now + m_readInterval;
        lock.unlock();
        try {
          cycle(state);
        } catch (const std::exception& e) {
          ZLOG_UNDER(zolva::log::ERROR, "runChangedIpJob", "Error: %s", e.what());
        }
        lock.lock();
      }
      // Asleep until the next read: the destructor wakes it at once.
      m_stopSignal.wait_until(lock, nextRead, [this] { return m_stopRequested; });
    }
    lock.unlock();
    stopAnnouncers(state);
    state.grpc.reset();
    state.http.reset();
  }

  static void stopAnnouncers(JobState& state) {
    while (!state.announcers.empty()) state.announcers.pop_back();
  }

  void cycle(JobState& state) {
    std::vector<std::string> addresses;
    try {
      addresses = m_addresses();
    } catch (const upnp::service::AddressesUnreadable& e) {
      // Nothing is known to have changed (the list is unreadable while every descriptor is taken,
      // say): whatever runs keeps running, on its port, and the next read decides.
      if (state.readFailure != e.what()) {
        state.readFailure = e.what();
        ZLOG_UNDER(zolva::log::ERROR, "runChangedIpJob", "Error: %s", e.what());
      }
      return;
    } catch (const std::exception& e) {
      // Whatever runs keeps running; the next successful read restarts everything, even for the
      // same addresses. A machine without an address stays so for hours: the change is logged,
      // not every read.
      state.restartAll = true;
      if (state.readFailure != e.what()) {
        state.readFailure = e.what();
        ZLOG_UNDER(zolva::log::ERROR, "runChangedIpJob", "Error: %s", e.what());
      }
      return;
    }
    if (!state.readFailure.empty()) {
      state.readFailure.clear();
      ZLOG_UNDER(zolva::log::INFO, "runChangedIpJob", "Interface addresses found again: %zu", addresses.size());
    }
    if (!state.restartAll && addresses == state.addresses) {
      repair(state);
      return;
    }

    state.addresses = addresses;
    state.restartAll = true;
    m_grpcPort = 0;
    state.grpc.reset();
    state.http.reset();
    stopAnnouncers(state);

    state.grpc = services::createServer(m_services, m_requestedGrpcPort, false);
    if (!state.grpc) throw std::runtime_error("Failed to start gRPC server");
    m_grpcPort = state.grpc->port();
    ZLOG_UNDER(zolva::log::INFO, "runChangedIpJob", "Started gRPC server on port %d", m_grpcPort.load());
    // From here on the gRPC server stays: a later failure is repaired alone at the next read.
    state.restartAll = false;
    for (const auto& address : state.addresses) state.announcers.push_back({address, nullptr});
    repair(state);
  }

  // Starts what is missing while the address list is unchanged: the description server and the
  // announcers whose start failed. What runs is left alone, so a retry never moves the gRPC port
  // or cancels calls in progress.
  void repair(JobState& state) {
    if (!state.http) {
      stopAnnouncers(state);  // they advertise the port of the description server that is gone
      for (const auto& address : state.addresses) state.announcers.push_back({address, nullptr});
      state.http = services::startHttpServer(m_deviceInformation, "0.0.0.0", m_requestedHttpPort, m_grpcPort.load());
      m_httpPort = state.http->get_http_port();
      ZLOG_UNDER(zolva::log::INFO, "runChangedIpJob", "Started http server on port %d", m_httpPort.load());
    }
    if (!m_announce) return;
    bool missing = false;
    for (const auto& announcer : state.announcers) missing = missing || !announcer.service;
    if (!missing) return;

    if (!m_deviceInformation) throw std::runtime_error("no device information");
    const std::string id = m_deviceInformation().unique_device_identifier;
    std::string failure;
    for (auto& announcer : state.announcers) {
      if (announcer.service) continue;
      const std::string location =
          "http://" + announcer.address + ":" + std::to_string(m_httpPort.load()) + "/Device.xml";
      try {
        announcer.service = services::startUpnpService(announcer.address, id, location, "upnp:rootdevice");
        ZLOG_UNDER(zolva::log::INFO, "startUpnpService", "Started upnp service for ip: %s", announcer.address.c_str());
      } catch (const std::exception& e) {
        // One address that cannot be announced does not keep the others silent.
        if (failure.empty()) failure = e.what();
      }
    }
    if (!failure.empty()) throw std::runtime_error(failure);
  }

  const std::vector<std::shared_ptr<grpc::Service>> m_services;
  const std::function<services::HttpServer::DeviceInformation()> m_deviceInformation;
  const bool m_announce;
  const std::uint16_t m_requestedGrpcPort;
  const std::uint16_t m_requestedHttpPort;
  const AddressSource m_addresses;
  const std::chrono::milliseconds m_readInterval;
  std::mutex m_stopMutex;
  std::condition_variable m_stopSignal;
  bool m_stopRequested = false;
  std::atomic<std::int32_t> m_grpcPort{0};
  std::atomic<std::int32_t> m_httpPort{0};
  std::thread m_job;  // last: it starts once everything above exists
};

}  // namespace

std::unique_ptr<Server> createServer(std::function<services::HttpServer::DeviceInformation()> deviceInformation,
                                     std::vector<std::shared_ptr<grpc::Service>> services, bool announce,
                                     std::uint16_t grpcPort, std::uint16_t httpPort) {
  return createServer(std::move(deviceInformation), std::move(services), announce, grpcPort, httpPort, {});
}

std::unique_ptr<Server> createServer(std::function<services::HttpServer::DeviceInformation()> deviceInformation,
                                     std::vector<std::shared_ptr<grpc::Service>> services, bool announce,
                                     std::uint16_t grpcPort, std::uint16_t httpPort, ServerOptions options) {
  return std::make_unique<ServerImpl>(std::move(deviceInformation), std::move(services), announce, grpcPort, httpPort,
                                      std::move(options));
}

}  // namespace endpoint
