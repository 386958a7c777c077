// Real-time factor (CPU time / audio time, "rtf"; printed with SI prefixes) of block processing
// with the largest filters loaded: 12 channels of DRFIR room correction in the default topology
// with the full Teltra matrix (144 low-rate cells, 12 full-rate cells), at 48 kHz, at 48 kHz while
// every block is part of a cross-fade between two loaded lanes, and at 192 kHz with the
// sub-sampling filter loaded as well. Host blocks of 512 through the reframer, as the application
// runs it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "load_here.h"
#include "zhdsp/zhdsp.h"
#include "zhdsp/zhdsp_blob.h"

namespace {

constexpr int kChannels = 12;
constexpr int kHost = 512;

std::vector<uint8_t> build(const zhdsp_config& config, const zhdsp_io_config& io, bool subSampling) {
  auto run = [&](zdsp_allocator* a) {
    return subSampling ? zhdsp_sub_sampling_create_dummy_filter(a, &config, &io)
                       : zhdsp_rc_create_dummy_filter(a, &config, &io);
  };
  zdsp_mem_measurer measurer;
  zdsp_allocator* measuring = zdsp_mem_measurer_init(&measurer, 4);
  run(measuring);
  zdsp_mem_measurer_done(&measurer, false);
  zdsp_auto_allocator automatic;
  zdsp_allocator* carving = zdsp_auto_allocator_init(&measurer, &automatic);
  run(carving);
  uint64_t size = zdsp_mem_measurer_size(&measurer, ZDSP_MEM_PERSISTENT, ZDSP_BANK_DEFAULT);
  auto* data = static_cast<uint8_t*>(zdsp_auto_allocator_data(&automatic, ZDSP_MEM_PERSISTENT, ZDSP_BANK_DEFAULT));
  std::vector<uint8_t> blob(data, data + size);
  zdsp_auto_allocator_free(&automatic);
  return blob;
}

struct Bench {
  zdsp_malloc_allocator heap{};
  zhdsp* instance = nullptr;
  std::vector<std::vector<float>> in, out;
  std::vector<float*> inPtrs, outPtrs;
  std::vector<uint8_t> rc, ss;

  bool setUp(int rate) {
    if (zhdsp_lib_get_current_config() == nullptr) zhdsp_lib_init(nullptr);
    zhdsp_config config = *zhdsp_get_default_config();
    config.use_reframer = 1;
    config.num_lanes = 2;
    config.harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR;
    config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;
    static zhdsp_input_group groups[kChannels];
    static zhdsp_speaker_type speakers[kChannels];
    for (int i = 0; i < kChannels; ++i) {
      groups[i] = i + 1;
      speakers[i] = ZHDSP_SPEAKER_FULL_RANGE;
    }
    zhdsp_io_config io{kChannels, groups, kChannels, speakers};
    int block = 1;
    while (block < rate / 500) block *= 2;
    zdsp_allocator* allocator = zdsp_malloc_allocator_init(0, &heap);
    if (zhdsp_alloc(allocator, &instance, &config, &io, rate, std::min(rate, 48000), block) != 0 ||
        zhdsp_init(instance, &config, &io, rate, std::min(rate, 48000), block) != 0) {
      return false;
    }
    rc = build(config, io, false);
    if (rate > 48000) ss = build(config, io, true);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    in.assign(kChannels, std::vector<float>(kHost));
    out.assign(kChannels, std::vector<float>(kHost));
    for (int c = 0; c < kChannels; ++c) {
      for (float& x : in[c]) x = dist(rng);
      inPtrs.push_back(in[c].data());
      outPtrs.push_back(out[c].data());
    }
    zhdsp_drc_enable(instance, 1);
    return load(false) && (ss.empty() || load(true));
  }

  ~Bench() { zdsp_malloc_allocator_free(&heap); }

  void process() {
    zdsp_context ctx;
    if (ZDSP_CONTEXT_SETJMP(&ctx) != 0) return;
    zhdsp_process(instance, &ctx, inPtrs.data(), outPtrs.data(), kHost);
  }

  // Loads the room correction only if the stage can take a load at once (its earlier cross-fade
  // is over); -1 when it cannot, else whether the load committed.
  int tryLoad() {
    zhdsp_filter_loader* loader = nullptr;
    if (zhdsp_drc_load_filter(instance, &loader, nullptr, -1) != 0) return -1;
    std::size_t consumed = 0;
    int status = zhdsp_filter_loader_write(loader, rc.data(), rc.size(), &consumed);
    if (status == 4) {
      zhdsp_filter_loader_cancel(loader);
      return -1;
    }
    std::size_t at = consumed;
    while (status == 1) {
      consumed = 0;
      status = zhdsp_filter_loader_write(loader, rc.data() + at, rc.size() - at, &consumed);
      at += consumed;
    }
    return status == 2 && zhdsp_filter_loader_commit(loader) == 0;
  }

  // Loads a blob (retrying while the stage is busy) and commits it: the stage cross-fades to it.
  bool load(bool subSampling) {
    return loadHere(instance, subSampling ? ss : rc, subSampling, 200, [this] { process(); });
  }
};

void report(benchmark::State& state, int rate) {
  state.counters["rtf"] = benchmark::Counter(
      static_cast<double>(kHost) / rate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Drfir12(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  Bench b;
  if (!b.setUp(rate)) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (int i = 0; i < 50; ++i) b.process();  // past the fades
  for (auto _ : state) {
    b.process();
    benchmark::DoNotOptimize(b.out[0].data());
  }
  report(state, rate);
}

// Every timed block lies inside a lane switch (the new lane's warm-up, then the 20 ms fade, both
// lanes running): as soon as one switch is over, the next load is committed, untimed.
void BM_Drfir12CrossFade(benchmark::State& state) {
  const int rate = 48000;
  Bench b;
  if (!b.setUp(rate)) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (int i = 0; i < 50; ++i) b.process();
  for (auto _ : state) {
    state.PauseTiming();
    if (b.tryLoad() == 0) state.SkipWithError("load failed");
    state.ResumeTiming();
    b.process();
    benchmark::DoNotOptimize(b.out[0].data());
  }
  report(state, rate);
}

BENCHMARK(BM_Drfir12)->ArgName("rate")->Arg(48000)->Arg(192000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Drfir12CrossFade)->Unit(benchmark::kMicrosecond);

}  // namespace
