// One notification pass as the message thread runs it (a parameter listener), with 100 websocket
// clients that read and one that never does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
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

// The REST API over the test device, its model's parameters on the calling thread.
struct Api {
  Api() {
    auto device = testsupport::readJson(std::filesystem::path(ZHP_SOURCE_DIR) / "tests/endpoint/data/device.json");
    device["topology"]["filterStorePath"] = (dir.path() / "store").string();
    device["topology"]["filterStateFilePath"] = (dir.path() / "state.json").string();
    handler = std::make_unique<rest::RestApiHandler>(
        holder, std::make_shared<filter::FilterManager>(4, (dir.path() / "store").string(), true),
        std::make_shared<ServerInfo>(properties::createFromString(device.dump())),
        properties::createFromString(R"({"port": 0})"));
  }
  testsupport::TempDir dir{"zhp-rest-bench"};
  parameter::ParameterManager manager{new InlineDispatcher};
  parameter::Parameter<ActiveSlot> activeSlot{manager, ActiveSlot{}, {}, {}};
  parameter::Parameter<zio::endpoint::OperationMode> operationMode{manager, {}, {}, {}};
  parameter::Parameter<float> speakerGain{manager, 0.f, {}, {}};
  parameter::Parameter<float> eqLow{manager, 0.f, {}, {}};
  parameter::Parameter<float> eqHigh{manager, 0.f, {}, {}};
  parameter::Parameter<bool> measurement{manager, false, {}, {}};
  parameter::Parameter<int> slotsUpdated{manager, -1, {}, {}};
  rest::RestApiHandler::ParameterHolder holder{&activeSlot, &operationMode, &speakerGain,  &eqLow,
                                               &eqHigh,     &measurement,   &slotsUpdated, {}};
  std::unique_ptr<rest::RestApiHandler> handler;
};

void BM_NotificationPass(benchmark::State& state) {
  Api api;
  auto& handler = api.handler;
  auto& speakerGain = api.speakerGain;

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

// A PUT through HTTP while one client never reads (its sender is held in a send on full socket
// buffers) and 100 clients read: the time until the PUT is answered (the iteration time, goal
// 100 ms) and until all 100 readers have the event ("all_readers_ms").
void BM_PutWithAStuckClientAndAHundredReaders(benchmark::State& state) {
  Api api;
  auto& handler = api.handler;
  const int port = handler->port();

  // Readers connect first and register only after the stuck client's sender is held.
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<siesta_test::WsClient>> clients;
  std::vector<std::atomic<int>> heard(100);
  std::vector<std::thread> readers;
  for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<siesta_test::WsClient>(port, "/api/notification"));
  for (int i = 0; i < 100; ++i) {
    readers.emplace_back([&stop, &count = heard[i], c = clients[i].get()] {
      while (!stop) {
        int error = 0;
        const std::string message = c->receive(&error, 100);
        if (error == 0 && message == "speaker-gain-changed") ++count;
      }
    });
  }
  siesta_test::WsClient stuck(port, "/api/notification");
  stuck.send("stuck");
  for (int attempt = 0; attempt < 200; ++attempt) {
    handler->sendNotification("all", "ping");
    int error = 0;
    if (stuck.receive(&error, 50) == "ping") break;
  }
  const std::string big(256 * 1024, 'e');
  for (int i = 0; i < 64; ++i) handler->sendNotification("all", big);
  for (int i = 0; i < 100; ++i) clients[i]->send("reader" + std::to_string(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // registrations in

  double allReadersMs = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    const auto start = std::chrono::steady_clock::now();
    const auto reply = siesta_test::http(port, "PUT", "/api/speaker?gain=-" + std::to_string(round % 40));
    const auto answered = std::chrono::steady_clock::now();
    if (reply.status != 200) state.SkipWithError("PUT failed");
    const auto deadline = start + std::chrono::seconds(5);
    for (auto& count : heard) {
      while (count.load() < round && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    allReadersMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(std::chrono::duration<double>(answered - start).count());
  }
  state.counters["all_readers_ms"] = allReadersMs / std::max(1, round);
  stop = true;
  for (auto& t : readers) t.join();
  handler.reset();
}
// Few rounds: they must end well within the 2 s after which the stuck client is dropped.
BENCHMARK(BM_PutWithAStuckClientAndAHundredReaders)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// How soon a change reaches a websocket client: one made through REST by client A reaches B (from
// the PUT's start, the iteration time), one made in the application reaches A ("app_*"). Goal:
// medians under 100 ms.
void BM_ChangeReachesAWebsocketClient(benchmark::State& state) {
  Api api;
  auto& handler = api.handler;
  const int port = handler->port();
  siesta_test::WsClient a(port, "/api/notification");
  siesta_test::WsClient b(port, "/api/notification");
  a.send("A");
  b.send("B");
  // Registered once a notification to everyone reaches both; what is left of the pings goes.
  auto heard = [](siesta_test::WsClient& c, const std::string& expected, int ms) {
    int error = 0;
    return c.receive(&error, ms) == expected;
  };
  bool registered = false;
  for (int attempt = 0; attempt < 200 && !registered; ++attempt) {
    handler->sendNotification("all", "ping");
    registered = heard(a, "ping", 50) && heard(b, "ping", 50);
  }
  while (heard(a, "ping", 50) || heard(b, "ping", 50)) {
  }
  if (!registered) {
    state.SkipWithError("the clients did not register");
    return;
  }

  std::vector<double> restMs, appMs;
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  int round = 0;
  for (auto _ : state) {
    ++round;
    auto start = Clock::now();
    const auto reply =
        siesta_test::http(port, "PUT", std::string("/api/speaker?gain=") + (round % 2 ? "-1" : "-2") + "&id=A");
    if (reply.status != 200 || !heard(b, "speaker-gain-changed", 5000)) {
      state.SkipWithError("the REST change did not reach the other client");
      break;
    }
    const auto restDelay = Clock::now() - start;
    restMs.push_back(ms(restDelay));
    state.SetIterationTime(std::chrono::duration<double>(restDelay).count());

    start = Clock::now();
    api.speakerGain.set(-1, round % 2 ? -3.f : -4.f);
    if (!heard(a, "speaker-gain-changed", 5000)) {
      state.SkipWithError("the application change did not reach the client");
      break;
    }
    appMs.push_back(ms(Clock::now() - start));
    heard(b, "speaker-gain-changed", 5000);  // B has it too; its queue stays empty for the next round
  }
  auto quantiles = [&](std::vector<double>& v, const std::string& name) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters[name + "_p50_ms"] = v[v.size() / 2];
    state.counters[name + "_max_ms"] = v.back();
  };
  quantiles(restMs, "rest");
  quantiles(appMs, "app");
  handler.reset();
}
BENCHMARK(BM_ChangeReachesAWebsocketClient)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

}  // namespace
