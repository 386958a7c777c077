// A delay line on the audio path: one 512-frame block per call at delays shorter and longer than
// the block, into another buffer and in place. Items are samples.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_noise.h"
#include "zdsp/zdsp.h"
#include "zdsp/zdsp_delay_line.h"

namespace {

using zdsp_bench::noise;

void BM_DelayLine(benchmark::State& state) {
  const int delay = int(state.range(0));
  const bool inPlace = state.range(1) != 0;
  const int block = 512;
  const int maxDelay = 2048;
  zdsp_malloc_allocator heap{};
  zdsp_allocator* a = zdsp_malloc_allocator_init(0, &heap);
  zdsp_delay_line* line = nullptr;
  zdsp_delay_line_alloc(a, &line, maxDelay, block);
  if (!zdsp_allocator_good(a) || zdsp_delay_line_init(line, maxDelay, block) != 0 ||
      zdsp_delay_line_set_delay(line, delay) != 0) {
    state.SkipWithError("set-up failed");
    zdsp_malloc_allocator_free(&heap);
    return;
  }
  auto x = noise(size_t(block), 3);
  std::vector<float> y(static_cast<size_t>(block));
  auto* filter = reinterpret_cast<zdsp_filter*>(line);
  for (auto _ : state) {
    zdsp_filter_process(filter, nullptr, x.data(), inPlace ? x.data() : y.data(), block, ZDSP_MODE_WRITE);
    benchmark::DoNotOptimize(x.data());
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * block);
  zdsp_malloc_allocator_free(&heap);
}

}  // namespace

BENCHMARK(BM_DelayLine)->ArgNames({"delay", "in_place"})->ArgsProduct({{0, 52, 1000}, {0, 1}});
