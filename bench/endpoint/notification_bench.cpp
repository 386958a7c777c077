// How soon a change the device reports (as the application's speaker-gain change does) reaches a
// calibration client on the Notifications stream, over gRPC on 127.0.0.1. The iteration time is
// that delay; "p50_ms", "p99_ms" and "max_ms" its spread. Goal: a median under 100 ms (the device
// drains its changes every 50 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "NotificationClient.h"
#include "TestDevice.h"

namespace {

void BM_DeviceChangeReachesTheNotificationsClient(benchmark::State& state) {
  ::setenv("ZHP_SOURCE_DIR", ZHP_SOURCE_DIR, 0);
  endpointtest::ServedDevice served(endpointtest::makeServerInfo());
  endpointtest::NotificationClient client(*served.stub);
  if (!client.next()) {  // the stream opens with an empty message
    state.SkipWithError("no first message");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    served.device->addNotification(zio::endpoint::SPEAKER_GAIN_CHANGED);
    const auto changes = client.nextChanges(std::chrono::seconds(5));
    const auto delay = std::chrono::steady_clock::now() - start;
    if (changes != std::vector<int>{zio::endpoint::SPEAKER_GAIN_CHANGED}) {
      state.SkipWithError("the change did not arrive alone");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(delay).count());
    ms.push_back(std::chrono::duration<double, std::milli>(delay).count());
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_DeviceChangeReachesTheNotificationsClient)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(100);

}  // namespace
