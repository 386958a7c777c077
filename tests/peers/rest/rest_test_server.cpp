// A REST API on a free port for the peer tests: prints the port, then sets the speaker gain from
// the application's side for every "gain <value>" line on stdin; ends when stdin closes.
#include <fstream>
#include <iostream>
#include <string>

#include "rest/RestApiHandler.h"

namespace {
class InlineDispatcher : public parameter::detail::Dispatcher {
 public:
  void notify() override {
    while (runNext()) {
    }
  }
  void waitEmpty() override { notify(); }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: rest_test_server <device.json> <folder>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  nlohmann::json device = nlohmann::json::parse(in);
  const std::string folder = argv[2];
  device["topology"]["filterStorePath"] = folder + "/store";
  device["topology"]["filterStateFilePath"] = folder + "/state.json";
  parameter::ParameterManager manager(new InlineDispatcher);
  parameter::Parameter<ActiveSlot> activeSlot(manager, ActiveSlot{}, {}, {});
  parameter::Parameter<zio::endpoint::OperationMode> operationMode(manager, {}, {}, {});
  parameter::Parameter<float> speakerGain(manager, 0.f, {}, {});
  parameter::Parameter<float> eqLow(manager, 0.f, {}, {});
  parameter::Parameter<float> eqHigh(manager, 0.f, {}, {});
  parameter::Parameter<bool> measurement(manager, false, {}, {});
  parameter::Parameter<int> slotsUpdated(manager, -1, {}, {});
  rest::RestApiHandler::ParameterHolder holder{&activeSlot, &operationMode, &speakerGain, &eqLow,
                                               &eqHigh,     &measurement,   &slotsUpdated};
  rest::RestApiHandler handler(holder, std::make_shared<filter::FilterManager>(4, folder + "/store", true),
                               std::make_shared<ServerInfo>(properties::createFromString(device.dump())),
                               properties::createFromString(R"({"port": 0})"));
  std::cout << handler.port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("gain ", 0) == 0) speakerGain.set(-1, std::stof(line.substr(5)));
    std::cout << "ok" << std::endl;
  }
  return 0;
}
