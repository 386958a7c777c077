// Throughput of writes to one parameter, and how they collapse into listener calls.
#include <benchmark/benchmark.h>

#include <atomic>

#include "parameter/Parameter.h"
#include "zio/endpoint/operation_mode.pb.h"

namespace {

// Runs one queue drain per explicit turn, so a turn is exactly what the benchmark says it is.
class TurnDispatcher : public parameter::detail::Dispatcher {
 public:
  void notify() override {}
  void waitEmpty() override {
    while (runNext()) {
    }
  }
};

// Consecutive values always differ, and stay exact in a float however long the run.
float nextValue(long n) { return static_cast<float>(n & 0xFFFFF); }

// One writer thread against the default dispatcher's worker: sets per second, and how many
// listener calls those sets turned into.
void BM_SetFromOneThread(benchmark::State& state) {
  parameter::ParameterManager manager(nullptr);
  std::atomic<long> calls{0};
  std::atomic<float> last{-1.0f};
  parameter::Parameter<float> gain(
      manager, 0.0f,
      [&](const float& v) {
        calls.fetch_add(1, std::memory_order_relaxed);
        last.store(v, std::memory_order_relaxed);
      },
      nullptr);
  long n = 0;
  float value = 0.0f;
  for (auto _ : state) {
    value = nextValue(++n);
    gain.set(1, value);
  }
  manager.waitDispatcherDone();
  if (last.load() != value) state.SkipWithError("the last value was not delivered");
  state.SetItemsProcessed(state.iterations());
  state.counters["sets"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["listener_calls"] = static_cast<double>(calls.load());
  state.counters["sets_per_call"] = static_cast<double>(state.iterations()) / static_cast<double>(calls.load());
}
BENCHMARK(BM_SetFromOneThread)->UseRealTime();

void BM_SetOperationModeFromOneThread(benchmark::State& state) {
  parameter::ParameterManager manager(nullptr);
  std::atomic<long> calls{0};
  parameter::Parameter<zio::endpoint::OperationMode> mode(
      manager, {}, [&](const zio::endpoint::OperationMode&) { calls.fetch_add(1, std::memory_order_relaxed); },
      nullptr);
  zio::endpoint::OperationMode next;
  bool on = false;
  for (auto _ : state) {
    on = !on;
    next.set_filtering_enabled(on);
    mode.set(1, next);
  }
  manager.waitDispatcherDone();
  state.SetItemsProcessed(state.iterations());
  state.counters["sets"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["listener_calls"] = static_cast<double>(calls.load());
}
BENCHMARK(BM_SetOperationModeFromOneThread)->UseRealTime();

// A burst of sets between two dispatcher turns: the listener runs once per turn, with the burst's
// last value.
void BM_BurstThenOneTurn(benchmark::State& state) {
  auto* dispatcher = new TurnDispatcher;
  parameter::ParameterManager manager(dispatcher);
  long calls = 0;
  float last = -1.0f;
  parameter::Parameter<float> gain(
      manager, 0.0f,
      [&](const float& v) {
        ++calls;
        last = v;
      },
      nullptr);
  const long burst = state.range(0);
  long n = 0;
  float value = 0.0f;
  long turns = 0;
  for (auto _ : state) {
    for (long i = 0; i < burst; ++i) {
      value = nextValue(++n);
      gain.set(1, value);
    }
    manager.waitDispatcherDone();
    ++turns;
    if (last != value) {
      state.SkipWithError("the turn did not deliver the burst's last value");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * burst);
  state.counters["sets"] =
      benchmark::Counter(static_cast<double>(state.iterations() * burst), benchmark::Counter::kIsRate);
  state.counters["calls_per_turn"] = static_cast<double>(calls) / static_cast<double>(turns);
}
BENCHMARK(BM_BurstThenOneTurn)->Arg(1)->Arg(16)->Arg(1024);

}  // namespace
