// Real-time factor of block processing: CPU time spent per second of audio ("rtf", 1.0 = one
// whole core; printed with SI prefixes, so 84u is 0.000084). The instance runs as the application
// runs it: host blocks through the reframer, the runtime block derived from the rate, every stage
// built and switched on, no filter loaded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "zhdsp/zhdsp.h"

namespace {

int runtimeBlock(int rate) {
  int block = 1;
  while (block < rate / 500) block *= 2;
  return block;
}

void process(zhdsp* instance, float* const* in, float* const* out, int frames) {
  zdsp_context ctx;
  if (ZDSP_CONTEXT_SETJMP(&ctx) != 0) return;
  zhdsp_process(instance, &ctx, in, out, frames);
}

// Arguments: sample rate, channels, input EQ (0/1).
void BM_RuntimeNoFilter(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const int host = 512;
  if (zhdsp_lib_get_current_config() == nullptr) zhdsp_lib_init(nullptr);
  zhdsp_config config = *zhdsp_get_default_config();
  config.use_reframer = 1;
  config.input_eq_num_sos = state.range(2) != 0 ? 2 : 0;
  std::vector<zhdsp_input_group> groups(channels);
  for (int i = 0; i < channels; ++i) groups[i] = i + 1;
  std::vector<zhdsp_speaker_type> speakers(channels, ZHDSP_SPEAKER_FULL_RANGE);
  zhdsp_io_config io{channels, groups.data(), channels, speakers.data()};
  zdsp_malloc_allocator heap{};
  zdsp_allocator* allocator = zdsp_malloc_allocator_init(0, &heap);
  zhdsp* instance = nullptr;
  const int block = runtimeBlock(rate);
  if (zhdsp_alloc(allocator, &instance, &config, &io, rate, std::min(rate, 48000), block) != 0 ||
      zhdsp_init(instance, &config, &io, rate, std::min(rate, 48000), block) != 0) {
    state.SkipWithError("set-up failed");
    zdsp_malloc_allocator_free(&heap);
    return;
  }
  // Every switch on, as when filtering: the stages cross-fade to their (empty) lanes first.
  zhdsp_drc_enable(instance, 1);
  zhdsp_eq_enable(instance, 1);
  zhdsp_delay_enable(instance, 1);
  zhdsp_gain_enable(instance, 1);
  for (int c = 0; c < channels; ++c) {
    zhdsp_delay_set(instance, c, 0.5f * c);
    zhdsp_gain_set(instance, c, -1.0f);
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<std::vector<float>> in(channels, std::vector<float>(host)), out(channels, std::vector<float>(host));
  std::vector<float*> inPtrs(channels), outPtrs(channels);
  for (int c = 0; c < channels; ++c) {
    for (float& x : in[c]) x = dist(rng);
    inPtrs[c] = in[c].data();
    outPtrs[c] = out[c].data();
  }
  for (int i = 0; i < 100; ++i) process(instance, inPtrs.data(), outPtrs.data(), host);
  for (auto _ : state) {
    process(instance, inPtrs.data(), outPtrs.data(), host);
    benchmark::DoNotOptimize(out[0].data());
  }
  state.counters["rtf"] = benchmark::Counter(
      static_cast<double>(host) / rate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * host);
  zdsp_malloc_allocator_free(&heap);
}

BENCHMARK(BM_RuntimeNoFilter)
    ->ArgNames({"rate", "channels", "eq"})
    ->Args({48000, 2, 0})
    ->Args({48000, 12, 0})
    ->Args({48000, 12, 1})
    ->Args({192000, 2, 0})
    ->Args({192000, 12, 0});

}  // namespace
