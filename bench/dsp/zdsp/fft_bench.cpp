// Transform throughput at the sizes the runtime uses; items are input samples transformed.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_noise.h"
#include "zdsp/zdsp.h"
#include "zdsp/zdsp_fft.h"

namespace {

// Times the transforms over a range of sizes, with planning kept out of the loop. A Plan holds one
// transform together with the heap it was allocated from, so its destructor releases everything at
// once, also when a benchmark returns early. Both benchmarks check their plans, make noise input
// and then transform the same input on each pass.
struct Plan {
  zdsp_malloc_allocator heap{};
  zdsp_fft* fft = nullptr;
  Plan(int n, int inverse, int type) {
    zdsp_allocator* a = zdsp_malloc_allocator_init(0, &heap);
    zdsp_fft_alloc(a, &fft, n, inverse, type);
    // A null fft is the only sign of failure that callers get; the heap is still freed by the
    // destructor.
    if (!zdsp_allocator_good(a) || zdsp_fft_init(fft, n, inverse, type) != 0) fft = nullptr;
  }
  ~Plan() { zdsp_malloc_allocator_free(&heap); }
};

using zdsp_bench::noise;

// One forward and one inverse real transform, as a partitioned convolver does per block.
void BM_RealForwardInverse(benchmark::State& state) {
  const int n = (int)state.range(0);
  Plan forward(n, 0, ZDSP_FFT_REAL), inverse(n, 1, ZDSP_FFT_REAL);
  if (!forward.fft || !inverse.fft) {
    state.SkipWithError("plan failed");
    return;
  }
  auto x = noise((size_t)n);
  // A real transform of n samples has n / 2 + 1 complex bins, hence n + 2 floats: 16 samples give
  // 9 bins in 18 floats.
  std::vector<float> bins((size_t)n + 2), y((size_t)n);
  for (auto _ : state) {
    zdsp_fft_rforward(forward.fft, x.data(), bins.data());
    zdsp_fft_rbackward(inverse.fft, bins.data(), y.data());
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_ComplexForward(benchmark::State& state) {
  const int n = (int)state.range(0);
  Plan forward(n, 0, ZDSP_FFT_COMPLEX);
  if (!forward.fft) {
    state.SkipWithError("plan failed");
    return;
  }
  // Each complex sample takes two floats, yet counts as one item below.
  auto x = noise(2 * (size_t)n);
  std::vector<float> y(2 * (size_t)n);
  for (auto _ : state) {
    zdsp_fft_complex(forward.fft, x.data(), y.data());
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_RealForwardInverse)->RangeMultiplier(2)->Range(16, 256)->Arg(32768);
BENCHMARK(BM_ComplexForward)->RangeMultiplier(2)->Range(16, 256)->Arg(32768);

}  // namespace
