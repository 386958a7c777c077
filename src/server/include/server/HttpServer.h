#pragma once
// The UPnP description document "/Device.xml" and the device's icons, served over HTTP/1.0.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace services {

class HttpServer {
 public:
  struct Icon {
    std::string url;   // request path, e.g. "/icon/logo.png"; also the icon's url element
    std::string path;  // file whose bytes are served; may be empty
    std::string data;  // the bytes served when path is empty
    std::int32_t width = 0;
    std::int32_t height = 0;
  };

  struct DeviceInformation {
    std::string name;
    std::string manufacturer;
    std::string model_name;
    std::string unique_device_identifier;  // without "uuid:"
    std::vector<Icon> icons;
    std::int32_t rest_port = 0;     // 0: no REST API
    std::int32_t capabilities = 7;  // 1 Recording, 2 Stimuli, 4 Filtering, 8 Playback, 16 Tuning, 32 Parameter
  };

  virtual std::int32_t get_http_port() const = 0;
  virtual ~HttpServer() = default;
};

// Serves "/Device.xml" built from the template and deviceInformation (called once per request on
// the server's thread, so it must be safe for concurrent calls) and the icons the record names.
// port 0 picks a free port. Throws the HTTP server's std::system_error when it cannot bind.
std::unique_ptr<HttpServer> startHttpServer(std::function<HttpServer::DeviceInformation()> deviceInformation,
                                            const std::string& address, std::int32_t port, std::int32_t grpcPort);

// The capability names for a bit set ("Recording;Stimuli;Filtering" when none is set).
std::string capabilityTypeText(std::int32_t capabilities);

// The description document for a record and a gRPC port, as served.
std::string buildDescriptionDocument(const HttpServer::DeviceInformation& info, std::int32_t grpcPort);

}  // namespace services
