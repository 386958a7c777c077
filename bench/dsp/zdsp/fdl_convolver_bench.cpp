// Partitioned (FDL) convolution against the direct FIR kernel and against an external
// partitioned convolution library, each pair measured in the same run and reported as a ratio.
//
// CPU time is process CPU time, so work that the external library hands to its worker threads
// is counted too. Both sides run the same uniform partition size, taps and diagonal channel
// matrix and are fed 128-frame blocks. Above 128 partitions of 128 taps (16384 taps) our
// convolver needs partitions of 512 (N = 1024) behind a reframer; the external library then gets
// the same partition size.
#include <benchmark/benchmark.h>
#include <zita-convolver.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench_noise.h"
#include "zdsp/zdsp.h"
#include "zdsp/zdsp_fdl_convolver.h"
#include "zdsp/zdsp_fir.h"
#include "zdsp/zdsp_reframer_processor.h"

namespace {

using zdsp_bench::noise;

constexpr int kBlock = 128;

double processCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Channel buffers of one block and their pointer arrays.
struct Block {
  Block(int channels, int frames) : data(channels, std::vector<float>(frames)) {
    for (auto& d : data) ptrs.push_back(d.data());
  }
  std::vector<std::vector<float>> data;
  std::vector<float*> ptrs;
};

// Our convolver, diagonal over `channels`, with partitions of `partition` taps, fed 128 frames
// per call (through a reframer when the partition is longer).
class Ours {
 public:
  Ours(int taps, int channels, int partition) : m_channels(channels) {
    zdsp_allocator* a = zdsp_malloc_allocator_init(0, &m_heap);
    m_config = {0, 2 * partition, taps, channels, channels, channels};
    zdsp_fdl_convolver_alloc(a, &m_fdl, &m_config);
    if (partition != kBlock) zdsp_reframer_processor_alloc(a, &m_reframer, channels, channels, partition);
    m_ok = zdsp_allocator_good(a) && zdsp_fdl_convolver_init(m_fdl, &m_config) == 0;
    auto* p = reinterpret_cast<zdsp_processor*>(m_fdl);
    for (int c = 0; c < channels && m_ok; ++c) {
      auto h = noise(static_cast<size_t>(taps), 10 + c, 0.01f);
      m_ok = m_fdl->loader->load_cell(p, c, c, h.data(), taps) == 0;
    }
    m_ok = m_ok && m_fdl->loader->load_commit(p) == 0;
    m_top = p;
    if (m_ok && m_reframer != nullptr) {
      m_ok = zdsp_reframer_processor_init(m_reframer, channels, channels, partition, p) == 0;
      m_top = reinterpret_cast<zdsp_processor*>(m_reframer);
    }
  }
  ~Ours() { zdsp_malloc_allocator_free(&m_heap); }
  bool ok() const { return m_ok; }
  void process(Block& in, Block& out) {
    zdsp_processor_process(m_top, nullptr, in.ptrs.data(), m_channels, out.ptrs.data(), m_channels, kBlock,
                           ZDSP_MODE_WRITE);
  }

 private:
  zdsp_malloc_allocator m_heap{};
  zdsp_fdl_convolver_config m_config{};
  zdsp_fdl_convolver* m_fdl = nullptr;
  zdsp_reframer_processor* m_reframer = nullptr;
  zdsp_processor* m_top = nullptr;
  int m_channels;
  bool m_ok = false;
};

// The external library with the same uniform partition, taps and diagonal matrix.
class Theirs {
 public:
  Theirs(int taps, int channels, int partition, unsigned options) : m_channels(channels) {
    m_conv.set_options(options);
    m_ok = m_conv.configure(channels, channels, taps, kBlock, partition, partition, 1.0f / channels) == 0;
    for (int c = 0; c < channels && m_ok; ++c) {
      auto h = noise(static_cast<size_t>(taps), 10 + c, 0.01f);
      m_ok = m_conv.impdata_create(c, c, 1, h.data(), 0, taps) == 0;
    }
    m_ok = m_ok && m_conv.start_process(0, SCHED_OTHER) == 0;
  }
  ~Theirs() {
    m_conv.stop_process();
    while (!m_conv.check_stop()) sched_yield();
    m_conv.cleanup();
  }
  bool ok() const { return m_ok; }
  void process(Block& in, Block& out) {
    for (int c = 0; c < m_channels; ++c) {
      std::memcpy(m_conv.inpdata(c), in.ptrs[c], kBlock * sizeof(float));
    }
    // Synchronous: a benchmark loop runs far faster than real time, and without waiting the
    // library would skip the cycles its worker threads have not finished.
    m_conv.process(true);
    for (int c = 0; c < m_channels; ++c) {
      std::memcpy(out.ptrs[c], m_conv.outdata(c), kBlock * sizeof(float));
    }
  }

 private:
  Convproc m_conv;
  int m_channels;
  bool m_ok = false;
};

// Partitions of 128 taps as long as 128 of them cover the filter.
int partitionFor(int taps) {
  int partition = kBlock;
  while (static_cast<long>(partition) * ZDSP_FDL_MAX_PARTITIONS < taps) partition *= 2;
  return partition;
}

template <typename P>
double cpuPerBlock(P& processor, Block& in, Block& out, int blocks) {
  double start = processCpuSeconds();
  for (int b = 0; b < blocks; ++b) {
    processor.process(in, out);
    benchmark::DoNotOptimize(out.ptrs[0][0]);
  }
  return (processCpuSeconds() - start) / blocks;
}

// FDL against the external library: ratio = our CPU time / theirs (target <= 1.5, goal <= 1.0).
// Their best of the plain and the vector MAC option is the reference.
void BM_FdlVsExternal(benchmark::State& state) {
  const int taps = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const int partition = partitionFor(taps);
  Ours ours(taps, channels, partition);
  Theirs plain(taps, channels, partition, 0);
  Theirs vector(taps, channels, partition, Convproc::OPT_VECTOR_MODE);
  if (!ours.ok() || !plain.ok() || !vector.ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  Block in(channels, kBlock), out(channels, kBlock);
  for (int c = 0; c < channels; ++c) in.data[c] = noise(kBlock, 100 + c), in.ptrs[c] = in.data[c].data();
  // enough blocks per batch that a partition still running on a worker thread is noise
  const int batch = 1024;
  cpuPerBlock(ours, in, out, 64);
  cpuPerBlock(plain, in, out, 64);
  cpuPerBlock(vector, in, out, 64);
  double t_ours = 0, t_plain = 0, t_vector = 0;
  for (auto _ : state) {
    t_ours += cpuPerBlock(ours, in, out, batch);
    t_plain += cpuPerBlock(plain, in, out, batch);
    t_vector += cpuPerBlock(vector, in, out, batch);
  }
  const double n = static_cast<double>(state.iterations());
  const double theirs = std::min(t_plain, t_vector) / n;
  state.counters["partition"] = partition;
  state.counters["ours_us"] = 1e6 * t_ours / n;
  state.counters["theirs_us"] = 1e6 * theirs;
  state.counters["theirs_plain_us"] = 1e6 * t_plain / n;
  state.counters["ratio"] = (t_ours / n) / theirs;
}

// FDL against the direct FIR kernel on one channel: speedup = FIR time / FDL time (target >= 8).
void BM_FdlVsDirectFir(benchmark::State& state) {
  const int taps = static_cast<int>(state.range(0));
  Ours ours(taps, 1, kBlock);
  zdsp_malloc_allocator heap{};
  zdsp_allocator* a = zdsp_malloc_allocator_init(0, &heap);
  zdsp_fir_coefficients* coefficients = nullptr;
  zdsp_fir_filter* fir = nullptr;
  zdsp_fir_coefficients_alloc(a, &coefficients, taps);
  zdsp_fir_filter_alloc(a, &fir, taps, kBlock, 0);
  auto h = noise(static_cast<size_t>(taps), 10, 0.01f);
  bool ok = ours.ok() && zdsp_allocator_good(a) && zdsp_fir_coefficients_init(coefficients, h.data(), taps) == 0 &&
            zdsp_fir_filter_init(fir, coefficients, kBlock, nullptr) == 0;
  if (!ok) {
    state.SkipWithError("set-up failed");
    zdsp_malloc_allocator_free(&heap);
    return;
  }
  struct Direct {
    zdsp_filter* f;
    void process(Block& in, Block& out) {
      zdsp_filter_process(f, nullptr, in.ptrs[0], out.ptrs[0], kBlock, ZDSP_MODE_WRITE);
    }
  } direct{reinterpret_cast<zdsp_filter*>(fir)};
  Block in(1, kBlock), out(1, kBlock);
  in.data[0] = noise(kBlock, 3);
  in.ptrs[0] = in.data[0].data();
  const int batch = 2048;
  double t_fdl = 0, t_fir = 0;
  for (auto _ : state) {
    t_fdl += cpuPerBlock(ours, in, out, batch);
    t_fir += cpuPerBlock(direct, in, out, batch);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fdl_us"] = 1e6 * t_fdl / n;
  state.counters["fir_us"] = 1e6 * t_fir / n;
  state.counters["speedup"] = t_fir / t_fdl;
  zdsp_malloc_allocator_free(&heap);
}

BENCHMARK(BM_FdlVsDirectFir)->Arg(1024)->Arg(8192)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FdlVsExternal)->ArgsProduct({{1024, 8192, 65536}, {2, 12}})->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
