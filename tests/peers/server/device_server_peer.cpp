// The whole device on the network for the peer tests: the endpoint service of a test device and the
// remote-parameter service (id 1: -2 .. 7 dB, default 0, step 0.1) on the device server, announced
// on every address of the machine. Prints "READY <gRPC port> <description port>" once everything
// runs; then reads commands from stdin, one answer line each:
//   change <value>   stores the value of parameter 1 and publishes the change (origin "device")
//   quit             destroys the device server and answers "STOPPED <milliseconds it took>"
// The end of input, SIGINT and SIGTERM stop it as "quit" does (calls cancelled, ssdp:byebye on
// every address), and it exits 0. --log LEVEL sends log records at that level and up to stderr.

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "../../endpoint/TestDevice.h"
#include "remoteparam/ParameterRpcHandler.h"
#include "server/DeviceServer.h"
#include "support/PeerProgram.h"
#include "support/TestSupport.h"

int main(int argc, char** argv) {
  testsupport::StopSignals signals;
  const char* usage = "usage: server_device_server_peer <device document> [--log LEVEL]\n";
  const auto args = testsupport::takeCommonOptions(argc, argv, usage);
  if (args.size() != 1) {
    std::cerr << usage;
    return 2;
  }
  testsupport::StderrLog log;
  auto doc = testsupport::readJson(args[0]);
  if (doc.is_discarded()) {
    std::cerr << "cannot read " << args[0] << "\n";
    return 2;
  }
  auto device = std::make_shared<endpointtest::TestDevice>(
      std::make_shared<ServerInfo>(properties::createFromString(doc.dump())));
  device->updateServerInfoFromBackends();

  std::mutex valueMutex;
  double value = 0.0;
  auto parameters = std::make_shared<ParameterRpcHandler>();
  zio::parameter::ParamInfo shelf;
  shelf.mutable_id()->set_id(1);
  shelf.set_name("Low shelf gain");
  shelf.set_unit("dB");
  shelf.set_min(-2);
  shelf.set_max(7);
  shelf.set_default_(0);
  shelf.set_step_size(0.1);
  parameters->addParameter(
      1, shelf,
      [&] {
        std::lock_guard<std::mutex> lock(valueMutex);
        return value;
      },
      [&](double v) {
        std::lock_guard<std::mutex> lock(valueMutex);
        const bool changed = v != value;
        value = v;
        return changed;
      });

  services::HttpServer::DeviceInformation info;
  info.name = doc["deviceInfo"]["name"].get<std::string>();
  info.manufacturer = doc["deviceInfo"]["manufacturer"].get<std::string>();
  info.model_name = doc["deviceInfo"]["model_name"].get<std::string>();
  info.unique_device_identifier = "6f1c2a4e-9b0d-4c3e-8a57-0123456789ab";
  info.capabilities = 2 | 4;

  auto server = endpoint::createServer([info] { return info; }, {device, parameters}, true, 0, 0);
  testsupport::eventually([&] { return server->port() != 0 && server->http_port() != 0; });
  if (server->port() == 0) {
    std::cerr << "the device server did not start\n";
    return 1;
  }
  // The announcers start right after the description server: give them a moment to say alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::cout << "READY " << server->port() << " " << server->http_port() << std::endl;

  for (std::string line; signals.readLine(line);) {
    std::istringstream command(line);
    std::string verb;
    command >> verb;
    if (verb == "change") {
      double v = 0;
      command >> v;
      {
        std::lock_guard<std::mutex> lock(valueMutex);
        value = v;
      }
      parameters->notifyChangedParameters({1}, "device");
      std::cout << "OK" << std::endl;
    } else if (verb == "quit") {
      break;
    }
  }
  const auto began = std::chrono::steady_clock::now();
  server.reset();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::cout << "STOPPED " << took.count() << std::endl;
  return 0;
}
