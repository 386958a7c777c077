/*
 * Times a log call rejected by its level, one dispatched with a sink that writes nothing, and a
 * plain snprintf with the same format and arguments.
 */
#include <benchmark/benchmark.h>

#include <cstdio>

#include "log/log.h"

namespace zl = zolva::log;

namespace {

struct NullSink : zl::Logger {
  // Handing the text pointer to DoNotOptimize counts the message as used without adding any output
  // cost.
  void log(const zl::LogEvent& e) override { benchmark::DoNotOptimize(e.message.data()); }
};

// Ten million calls below the current level: each costs one comparison and formats nothing.
void BM_TenMillionFilteredCalls(benchmark::State& state) {
  zl::setLogLevel(zl::ERROR);
  int i = 0;
  for (auto _ : state) {
    for (int n = 0; n < 10000000; ++n) ZLOG_DEBUG("value %d of %s", ++i, "block");
  }
  benchmark::DoNotOptimize(i);
  // Counts calls, not iterations, so the factor must equal the inner loop's bound.
  state.SetItemsProcessed(state.iterations() * 10000000);
}
BENCHMARK(BM_TenMillionFilteredCalls)->Unit(benchmark::kMillisecond);

void BM_DispatchToNullSink(benchmark::State& state) {
  NullSink sink;
  // The filtered benchmark leaves the level at ERROR, so it is set again here before timing.
  zl::setLogLevel(zl::INFO);
  int i = 0;
  for (auto _ : state) ZLOG_INFO("value %d of %s", ++i, "block");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchToNullSink);

// The baseline the dispatch is compared against.
void BM_BareSnprintf(benchmark::State& state) {
  char buffer[4096];
  int i = 0;
  for (auto _ : state) {
    // The first pass writes "value 1 of block", 16 characters, far below the buffer's size.
    std::snprintf(buffer, sizeof buffer, "value %d of %s", ++i, "block");
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSnprintf);

}  // namespace
