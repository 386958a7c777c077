// Direct-form FIR throughput: the baseline that partitioned convolution is measured against.
// Items are output samples.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_noise.h"
#include "zdsp/zdsp.h"
#include "zdsp/zdsp_fir.h"
#include "zdsp/zdsp_iir.h"

namespace {

using zdsp_bench::noise;

// Measures two time-domain filters on blocks of 256 samples: a direct FIR over its number of taps
// and a cascade of IIR sections over its length. Both allocate coefficients and filter from a
// local heap, initialise the coefficients before the filter that refers to them, and then process
// the same noise block repeatedly through the common filter interface. Nothing is reinitialised
// between calls, so the filter runs on as over a continuous signal.
void BM_FirFilter(benchmark::State& state) {
  const int taps = (int)state.range(0);
  const int block = 256;
  zdsp_malloc_allocator heap{};
  zdsp_allocator* a = zdsp_malloc_allocator_init(0, &heap);
  zdsp_fir_coefficients* c = nullptr;
  zdsp_fir_filter* f = nullptr;
  zdsp_fir_coefficients_alloc(a, &c, taps);
  zdsp_fir_filter_alloc(a, &f, taps, block, 0);
  auto h = noise((size_t)taps, 1), x = noise((size_t)block, 2);
  std::vector<float> y((size_t)block);
  // One allocator check covers both allocations, and it comes first so that the init calls run
  // only if memory was obtained.
  if (!zdsp_allocator_good(a) || zdsp_fir_coefficients_init(c, h.data(), taps) != 0 ||
      zdsp_fir_filter_init(f, c, block, nullptr) != 0) {
    state.SkipWithError("set-up failed");
    zdsp_malloc_allocator_free(&heap);
    return;
  }
  auto* filter = reinterpret_cast<zdsp_filter*>(f);
  for (auto _ : state) {
    zdsp_filter_process(filter, nullptr, x.data(), y.data(), block, ZDSP_MODE_WRITE);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * block);
  zdsp_malloc_allocator_free(&heap);
}

void BM_IirCascade(benchmark::State& state) {
  const int sections = (int)state.range(0);
  const int block = 256;
  zdsp_malloc_allocator heap{};
  zdsp_allocator* a = zdsp_malloc_allocator_init(0, &heap);
  zdsp_iir_coefficients* c = nullptr;
  zdsp_iir_filter* f = nullptr;
  zdsp_iir_coefficients_alloc(a, &c, sections);
  zdsp_iir_filter_alloc(a, &f, sections);
  // All sections share one set of coefficients, so runs differ only in the cascade's length.
  std::vector<zdsp_iir_section> s((size_t)sections, zdsp_iir_section{-1.8f, 0.81f, 0.5f, 0.1f, 0.2f});
  zdsp_iir_coefficients_init(c, s.data(), sections);
  zdsp_iir_filter_init(f, c);
  auto x = noise((size_t)block, 3);
  std::vector<float> y((size_t)block);
  auto* filter = reinterpret_cast<zdsp_filter*>(f);
  for (auto _ : state) {
    zdsp_filter_process(filter, nullptr, x.data(), y.data(), block, ZDSP_MODE_WRITE);
    benchmark::DoNotOptimize(y.data());
  }
  // Counts samples through the whole cascade, not per section, so a longer cascade shows a lower
  // rate.
  state.SetItemsProcessed(state.iterations() * block);
  zdsp_malloc_allocator_free(&heap);
}

// Doubles the taps from 128 up to 2048, five sizes in all.
BENCHMARK(BM_FirFilter)->RangeMultiplier(2)->Range(128, 2048);
BENCHMARK(BM_IirCascade)->Arg(1)->Arg(4)->Arg(10);

}  // namespace
