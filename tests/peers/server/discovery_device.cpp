// A discovery-only device for the peer tests: the description server and, when asked, one SSDP
// announcer per address. Prints "READY <http port>" once serving; reads commands from stdin:
// "update" multicasts ssdp:update on every announcer, "quit" (or the end of input, or SIGINT or
// SIGTERM) destroys the announcers (ssdp:byebye) and the server, prints "STOPPED" and exits 0.

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/HttpServer.h"
#include "server/UpnpSession.h"
#include "support/PeerProgram.h"

namespace {

// The smallest valid PNG: one transparent pixel.
const unsigned char kPixel[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78,
                                0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00,
                                0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) items.push_back(item);
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::StopSignals signals;
  const auto args = testsupport::takeCommonOptions(
      argc, argv,
      "usage: server_discovery_device [--http-address ADDRESS] [--announce ADDRESS[,ADDRESS...]] [--log LEVEL]\n");
  testsupport::StderrLog log;
  std::string httpAddress = "0.0.0.0";
  std::vector<std::string> announce;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--http-address") httpAddress = args[i + 1];
    if (args[i] == "--announce") announce = splitList(args[i + 1]);
  }

  services::HttpServer::DeviceInformation info;
  info.name = "Test Room <A&B>";
  info.manufacturer = "Test Maker";
  info.model_name = "Room Processor";
  info.unique_device_identifier = "6f1c2a4e-9b0d-4c3e-8a57-0123456789ab";
  info.rest_port = 8088;
  info.capabilities = 2 | 4;
  info.icons.push_back({"/icon/logo.png", "", std::string(reinterpret_cast<const char*>(kPixel), sizeof kPixel), 1, 1});

  try {
    auto http = services::startHttpServer([info] { return info; }, httpAddress, 0, 50051);
    const int httpPort = http->get_http_port();
    std::vector<std::unique_ptr<upnp::Session>> sessions;
    for (const auto& address : announce) {
      const std::string location = "http://" + address + ":" + std::to_string(httpPort) + "/Device.xml";
      sessions.push_back(upnp::service::create(address, [info, location] {
        return upnp::service::Service{"upnp:rootdevice", "uuid:" + info.unique_device_identifier, location,
                                      "OS/1.0, UPnP/1.0, Product/1.0"};
      }));
    }
    std::cout << "READY " << httpPort << std::endl;
    for (std::string command; signals.readLine(command) && command != "quit";) {
      if (command == "update")
        for (auto& s : sessions) upnp::service::notify_updated(*s);
      std::cout << "OK " << command << std::endl;
    }
    while (!sessions.empty()) sessions.pop_back();
    http.reset();
    std::cout << "STOPPED" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "discovery_device: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
