// Real-time factor of block processing: CPU time spent per second of audio ("rtf", 1.0 = one
// whole core; printed with SI prefixes, so 84u is 0.000084). The instance runs as the application
// runs it: host blocks through the reframer, the runtime block derived from the rate, every stage
// built and switched on, no filter loaded.
//
// Beside it, the room correction against an external convolution library doing the same
// convolutions in the same run (see BM_RoomCorrectionAgainstExternal).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>
#include <zita-convolver.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "zdsp/zdsp_coefficients.h"
#include "zdsp_test_util.h"
#include "zhdsp/zhdsp.h"
#include "zhdsp/zhdsp_blob.h"
#include "zhdsp/zhdsp_filter_loader.h"
#include "zhdsp_rc_processor.h"
#include "zhdsp_test_util.h"

namespace {

using zhdsp_test::Channels;
using zhdsp_test::Instance;
using zhdsp_test::runtimeBlock;

// Arguments: sample rate, channels, input EQ (0/1).
void BM_RuntimeNoFilter(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const int host = 512;
  zhdsp_config config = zhdsp_test::defaultConfig();
  config.use_reframer = 1;
  config.input_eq_num_sos = state.range(2) != 0 ? 2 : 0;
  Instance instance(config, channels, channels, rate, runtimeBlock(rate));
  if (!instance.ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  // Every switch on, as when filtering: the stages cross-fade to their (empty) lanes first.
  zhdsp_drc_enable(instance.get(), 1);
  zhdsp_eq_enable(instance.get(), 1);
  zhdsp_delay_enable(instance.get(), 1);
  zhdsp_gain_enable(instance.get(), 1);
  for (int c = 0; c < channels; ++c) {
    zhdsp_delay_set(instance.get(), c, 0.5f * c);
    zhdsp_gain_set(instance.get(), c, -1.0f);
  }
  Channels in(channels, host), out(channels, host);
  for (int c = 0; c < channels; ++c) {
    const auto noise = zdsp_test::randomSignal(host, 7 + c, 0.5f);
    std::copy(noise.begin(), noise.end(), in[c]);
  }
  for (int i = 0; i < 100; ++i) instance.process(in, out, host);
  for (auto _ : state) {
    instance.process(in, out, host);
    benchmark::DoNotOptimize(out[0]);
  }
  state.counters["rtf"] = benchmark::Counter(
      static_cast<double>(host) / rate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * host);
}

BENCHMARK(BM_RuntimeNoFilter)
    ->ArgNames({"rate", "channels", "eq"})
    ->Args({48000, 2, 0})
    ->Args({48000, 12, 0})
    ->Args({48000, 12, 1})
    ->Args({192000, 2, 0})
    ->Args({192000, 12, 0});

double processCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// A decaying noise response, different for every seed.
std::vector<float> response(int taps, unsigned seed, float gain) {
  auto out = zdsp_test::randomSignal(static_cast<std::size_t>(taps), seed, gain);
  for (int n = 0; n < taps; ++n) out[n] *= std::exp(-4.0f * n / taps);
  out[0] += gain;
  return out;
}

// The room correction's responses: a low-rate one for every input and output, a full-rate one on
// the diagonal.
struct Responses {
  Responses(int channels, int lowTaps, int highTaps) : channels(channels) {
    for (int c = 0; c < channels * channels; ++c)
      low.push_back(response(lowTaps, 1000 + c, c % (channels + 1) == 0 ? 0.5f : 0.05f));
    for (int c = 0; c < channels; ++c) high.push_back(response(highTaps, 2000 + c, 0.3f));
  }
  int channels;
  std::vector<std::vector<float>> low, high;
};

// The runtime with only its room correction switched on, a DRFIR filter of `responses` loaded,
// fed runtime blocks directly.
class Runtime {
 public:
  Runtime(const Responses& r, int rate, int block) : m_block(block), m_in(r.channels, block), m_out(r.channels, block) {
    zhdsp_config config = zhdsp_test::defaultConfig();
    config.harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR;
    config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;  // every input to every output
    config.num_lanes = 1;
    config.input_eq_num_sos = 0;
    config.use_reframer = 0;
    // The device's room for the full-rate path's delay behind the low-rate one.
    config.drfir_hi_delay_ms = 100.0f;
    config.maximum_delay_ms = 100.0f;
    config.drfir_num_lo_taps = static_cast<int32_t>(r.low[0].size());
    config.drfir_num_hi_taps = static_cast<int32_t>(r.high[0].size());
    m_instance = std::make_unique<Instance>(config, r.channels, r.channels, rate, block);
    m_ok = m_instance->ok() && load(blobOf(r)) && zhdsp_drc_enable(m_instance->get(), 1) == 0;
    for (int i = 0; m_ok && i < rate / block; ++i) process();  // a second: past the fade
  }
  bool ok() const { return m_ok; }
  void process() { m_instance->process(m_in, m_out, m_block); }
  Channels& in() { return m_in; }

 private:
  static std::vector<uint8_t> blobOf(const Responses& r) {
    zdsp_test::TwoPass passes;
    const bool built = passes.build(
        [&](zdsp_allocator* a) {
          zhdsp_rc_add_filter_header(a, ZHDSP_RC_TYPE_DRFIR, 0, static_cast<uint32_t>(r.channels * r.channels));
          for (int i = 0, number = 0; i < r.channels; ++i) {
            for (int o = 0; o < r.channels; ++o, ++number) {
              const bool diagonal = i == o;
              zhdsp_rc_add_drfir_channel(
                  a, number, i, o, 0, r.low[number].data(), static_cast<int32_t>(r.low[number].size()),
                  diagonal ? r.high[i].data() : nullptr, diagonal ? static_cast<int32_t>(r.high[i].size()) : 0);
            }
          }
        },
        4);
    if (!built) return {};
    const uint64_t size = zdsp_mem_measurer_size(&passes.measurer(), ZDSP_MEM_PERSISTENT, ZDSP_BANK_DEFAULT);
    const auto* data = static_cast<const uint8_t*>(
        zdsp_auto_allocator_data(&passes.automatic(), ZDSP_MEM_PERSISTENT, ZDSP_BANK_DEFAULT));
    return std::vector<uint8_t>(data, data + size);
  }

  bool load(const std::vector<uint8_t>& blob) {
    zhdsp_filter_loader* loader = nullptr;
    if (blob.empty() || zhdsp_drc_load_filter(m_instance->get(), &loader, nullptr, -1) != 0) return false;
    std::size_t at = 0;
    int status = ZHDSP_LOAD_MORE;
    while (status == ZHDSP_LOAD_MORE || status == ZHDSP_LOAD_NOT_READY) {
      std::size_t consumed = 0;
      status = zhdsp_filter_loader_write(loader, blob.data() + at, blob.size() - at, &consumed);
      at += consumed;
      if (status == ZHDSP_LOAD_NOT_READY) process();
    }
    return status == ZHDSP_LOAD_READY && zhdsp_filter_loader_commit(loader) == ZHDSP_LOAD_SUCCESS;
  }

  int m_block;
  Channels m_in, m_out;
  std::unique_ptr<Instance> m_instance;
  bool m_ok = false;
};

// The external library with the same cells: one convolver for the low-rate matrix, one for the
// full-rate diagonal. Synchronous: a benchmark loop runs far faster than real time, and without
// waiting the library would skip the cycles its worker threads have not finished.
class External {
 public:
  // `partition`: the runtime's uniform partition at full rate, which the full-rate diagonal gets
  // too. The low-rate matrix runs at the rate divided by `factor`; where the runtime's low-rate
  // period and partition are below the library's smallest (16 frames, 64 taps) it gets those, and
  // is called every second (fourth...) block with as many frames: the same work per second of
  // audio, in fewer and larger pieces.
  External(const Responses& r, int block, int partition, int factor, unsigned options)
      : m_channels(r.channels),
        m_block(block),
        m_lowBlock(std::max<int>(Convproc::MINQUANT, block / factor)),
        m_lowEvery(std::max(1, m_lowBlock / std::max(1, block / factor))) {
    const int lowTaps = static_cast<int>(r.low[0].size());
    const int highTaps = static_cast<int>(r.high[0].size());
    const uint32_t lowPartition = std::max<uint32_t>(Convproc::MINPART, partition / factor);
    m_low.set_options(options);
    m_high.set_options(options);
    m_ok = m_low.configure(m_channels, m_channels, lowTaps, m_lowBlock, lowPartition, lowPartition, 0.0f) == 0 &&
           m_high.configure(m_channels, m_channels, highTaps, m_block, partition, partition, 1.0f / m_channels) == 0;
    for (int i = 0, number = 0; i < m_channels && m_ok; ++i) {
      for (int o = 0; o < m_channels && m_ok; ++o, ++number) {
        auto low = r.low[number];
        m_ok = m_low.impdata_create(i, o, 1, low.data(), 0, lowTaps) == 0;
      }
      auto high = r.high[i];
      m_ok = m_ok && m_high.impdata_create(i, i, 1, high.data(), 0, highTaps) == 0;
    }
    m_ok = m_ok && m_low.start_process(0, SCHED_OTHER) == 0 && m_high.start_process(0, SCHED_OTHER) == 0;
    m_lowIn = zdsp_test::randomSignal(static_cast<std::size_t>(m_lowBlock), 5, 0.5f);
  }
  ~External() {
    for (Convproc* c : {&m_low, &m_high}) {
      c->stop_process();
      while (!c->check_stop()) sched_yield();
      c->cleanup();
    }
  }
  bool ok() const { return m_ok; }
  int lowEvery() const { return m_lowEvery; }
  void process(Channels& in) {
    const bool low = ++m_calls % m_lowEvery == 0;
    for (int c = 0; c < m_channels; ++c) {
      std::memcpy(m_high.inpdata(c), in[c], m_block * sizeof(float));
      if (low) std::memcpy(m_low.inpdata(c), m_lowIn.data(), m_lowBlock * sizeof(float));
    }
    if (low) m_low.process(true);
    m_high.process(true);
    benchmark::DoNotOptimize(m_low.outdata(0)[0]);
    benchmark::DoNotOptimize(m_high.outdata(0)[0]);
  }

 private:
  int m_channels, m_block, m_lowBlock, m_lowEvery;
  long m_calls = 0;
  std::vector<float> m_lowIn;
  Convproc m_low, m_high;
  bool m_ok = false;
};

template <typename Process>
double cpuPerBlock(Process&& process, int blocks) {
  const double start = processCpuSeconds();
  for (int b = 0; b < blocks; ++b) process();
  return (processCpuSeconds() - start) / blocks;
}

// The room correction as the device runs it (DRFIR: a low-rate matrix cell for every input and
// output, a full-rate cell on the diagonal) against the external library doing the same
// convolutions at the same rates and partition sizes, in alternating batches. "ratio" is the
// runtime's CPU time over the library's (its better of the plain and the vector option). The
// runtime's time includes its rate conversion around the low-rate matrix and its output stage,
// which the library is not asked to do; and the library's low-rate partitions are its smallest
// (64 taps) where the runtime's are 8, the lighter task for it. Arguments: channels, low-rate taps,
// full-rate taps (the device's 1024 and 1024).
void BM_RoomCorrectionAgainstExternal(benchmark::State& state) {
  const int rate = 48000;
  const int channels = static_cast<int>(state.range(0));
  const Responses responses(channels, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  const int block = runtimeBlock(rate);
  zhdsp_config config = zhdsp_test::defaultConfig();
  zhdsp_rc_info info{};
  zhdsp_rc_get_info(&info, &config, rate, block);
  // fft size 2 x partition: the runtime's partitions hold half its fft size in taps.
  const int partition = info.partition_size / 2;
  const int factor = zdsp_coefficients_factor(ZHDSP_DRFIR_CHAIN);
  Runtime runtime(responses, rate, block);
  External plain(responses, block, std::max<int>(partition, Convproc::MINPART), factor, 0);
  External vector(responses, block, std::max<int>(partition, Convproc::MINPART), factor, Convproc::OPT_VECTOR_MODE);
  if (!runtime.ok() || !plain.ok() || !vector.ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  Channels& in = runtime.in();
  for (int c = 0; c < channels; ++c) {
    const auto noise = zdsp_test::randomSignal(block, 100 + c, 0.5f);
    std::copy(noise.begin(), noise.end(), in[c]);
  }
  const int batch = 512;
  double tRuntime = 0, tPlain = 0, tVector = 0;
  for (auto _ : state) {
    tRuntime += cpuPerBlock([&] { runtime.process(); }, batch);
    tPlain += cpuPerBlock([&] { plain.process(in); }, batch);
    tVector += cpuPerBlock([&] { vector.process(in); }, batch);
  }
  const double n = static_cast<double>(state.iterations());
  const double external = std::min(tPlain, tVector) / n;
  state.counters["block"] = block;
  state.counters["factor"] = factor;
  state.counters["external_low_every"] = plain.lowEvery();
  state.counters["runtime_us"] = 1e6 * tRuntime / n;
  state.counters["external_us"] = 1e6 * external;
  state.counters["ratio"] = (tRuntime / n) / external;
  state.counters["rtf"] = (tRuntime / n) * rate / block;
}

BENCHMARK(BM_RoomCorrectionAgainstExternal)
    ->ArgNames({"channels", "lo", "hi"})
    ->Args({2, 1024, 1024})
    ->Args({12, 1024, 1024})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
