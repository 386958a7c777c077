// One notification pass as the message thread runs it (a parameter listener), with 100 websocket
// clients that read and one that never does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "../../tests/siesta/SiestaTestClients.h"
#include "rest/RestApiHandler.h"
#include "support/TestSupport.h"

namespace {

using json = nlohmann::json;

class InlineDispatcher : public parameter::detail::Dispatcher {
 public:
  void notify() override {
    while (runNext()) {
    }
  }
  void waitEmpty() override { notify(); }
};

void BM_NotificationPass(benchmark::State& state) {
  testsupport::TempDir dir("zhp-rest-bench");
  auto device = testsupport::readJson(std::filesystem::path(ZHP_SOURCE_DIR) / "tests/endpoint/data/device.json");
  device["topology"]["filterStorePath"] = (dir.path() / "store").string();
  device["topology"]["filterStateFilePath"] = (dir.path() / "state.json").string();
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
  auto handler = std::make_unique<rest::RestApiHandler>(
      holder, std::make_shared<filter::FilterManager>(4, (dir.path() / "store").string(), true),
      std::make_shared<ServerInfo>(properties::createFromString(device.dump())),
      properties::createFromString(R"({"port": 0})"));

  siesta_test::WsClient stuck(handler->port(), "/api/notification");
  stuck.send("stuck");
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<siesta_test::WsClient>> clients;
  std::vector<std::thread> readers;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<siesta_test::WsClient>(handler->port(), "/api/notification"));
    clients.back()->send("reader" + std::to_string(i));
  }
  for (auto& client : clients) {
    readers.emplace_back([&stop, c = client.get()] {
      while (!stop) {
        int error = 0;
        c->receive(&error, 100);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // registrations in

  float gain = 0;
  for (auto _ : state) {
    gain = gain == 0 ? -1.f : 0.f;
    speakerGain.set(-1, gain);  // runs the listener, which sends "speaker-gain-changed" to all
  }
  stop = true;
  for (auto& t : readers) t.join();
  handler.reset();
}
BENCHMARK(BM_NotificationPass)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
