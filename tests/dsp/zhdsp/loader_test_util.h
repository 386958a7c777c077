// What the loader suites share: blobs built by the builders, a loader fed in pieces, silence and
// impulse responses through an instance, the configurations and the load helpers of each stage.
#pragma once

#include <gtest/gtest.h>
#include <cmath>
#include <random>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>
#include <unistd.h>
#include "alloc_counter.h"
#include "audio_path_probe.h"
#include "zdsp/zdsp_coefficients.h"
#include "zdsp_test_util.h"
#include "zhdsp/zhdsp_blob.h"
#include "zhdsp_tq_processor.h"
#include "zhdsp_test_util.h"

namespace loader_test {

using zhdsp_test::Channels;
using zhdsp_test::Instance;

using Blob = std::vector<uint8_t>;

// A blob from a builder, in the two passes the builders are made for.
inline Blob buildBlob(const std::function<int(zdsp_allocator*)>& builder) {
  zdsp_test::TwoPass passes;
  int status = 0;
  EXPECT_TRUE(passes.build([&](zdsp_allocator* a) { status = builder(a); }, 4)) << passes.error();
  EXPECT_EQ(status, 0);
  uint64_t size = zdsp_mem_measurer_size(&passes.measurer(), ZDSP_MEM_PERSISTENT, ZDSP_BANK_DEFAULT);
  const uint8_t* data = static_cast<const uint8_t*>(
      zdsp_auto_allocator_data(&passes.automatic(), ZDSP_MEM_PERSISTENT, ZDSP_BANK_DEFAULT));
  return Blob(data, data + size);
}

struct Fir {
  std::vector<float> taps;
  std::vector<zdsp_piir_section> sections;
};

inline Blob fiirBlob(const std::vector<Fir>& channels, uint32_t latency = 0) {
  return buildBlob([&](zdsp_allocator* a) {
    int status = zhdsp_rc_add_filter_header(a, ZHDSP_RC_TYPE_FIIR, latency, static_cast<uint32_t>(channels.size()));
    for (std::size_t c = 0; c < channels.size() && status == 0; ++c) {
      status = zhdsp_rc_add_fiir_channel(a, static_cast<uint32_t>(c), channels[c].taps.data(),
                                         static_cast<int32_t>(channels[c].taps.size()), channels[c].sections.data(),
                                         static_cast<int32_t>(channels[c].sections.size()));
    }
    return status;
  });
}

struct Fed {
  int status;
  std::size_t consumed;
  int calls;
};

// Writes the blob in pieces of at most `chunk` bytes while the loader asks for more.
inline Fed feed(zhdsp_filter_loader* loader, const Blob& blob, std::size_t chunk) {
  Fed fed{1, 0, 0};
  while (fed.consumed < blob.size() && fed.status == 1) {
    std::size_t n = std::min(chunk, blob.size() - fed.consumed);
    std::size_t taken = 0;
    fed.status = zhdsp_filter_loader_write(loader, blob.data() + fed.consumed, n, &taken);
    fed.consumed += taken;
    ++fed.calls;
  }
  return fed;
}

inline void runSilence(Instance& instance, int blocks, int block) {
  Channels in(instance.inputs(), block), out(instance.outputs(), block);
  for (int b = 0; b < blocks; ++b) ASSERT_EQ(instance.process(in, out, block), 0);
}

// The impulse response of every output to an impulse on every input at once, `length` samples.
inline std::vector<std::vector<float>> impulseResponse(Instance& instance, int block, std::size_t length) {
  std::vector<std::vector<float>> input(instance.inputs(), std::vector<float>((length / block + 1) * block, 0.0f));
  for (auto& channel : input) channel[0] = 1.0f;
  auto out = instance.run(input, block);
  for (auto& channel : out) channel.resize(length);
  return out;
}

inline zhdsp_config config48(int lanes) {
  zhdsp_config config = zhdsp_test::defaultConfig();
  config.num_lanes = lanes;
  config.dsp_gain = 1.0f;
  config.fiir_num_taps = 256;
  config.fiir_num_sections = 16;
  return config;
}

// Opens, feeds and commits a room-correction blob, then lets the fades run out.
inline void loadRoomCorrection(Instance& instance, const Blob& blob, std::size_t chunk, int block) {
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
  Fed fed{4, 0, 0};
  for (int attempt = 0; attempt < 100 && fed.status == 4; ++attempt) {
    fed = feed(loader, blob, chunk);
    if (fed.status == 4) runSilence(instance, 1, block);
  }
  ASSERT_EQ(fed.status, 2);
  ASSERT_EQ(fed.consumed, blob.size());
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  runSilence(instance, 40, block);
}

struct DrCell {
  uint32_t input;
  uint32_t output;
  int32_t delay;
  std::vector<float> low;
  std::vector<float> high;
};

inline Blob drfirBlob(const std::vector<DrCell>& cells, uint32_t latency = 0) {
  return buildBlob([&](zdsp_allocator* a) {
    int status = zhdsp_rc_add_filter_header(a, ZHDSP_RC_TYPE_DRFIR, latency, static_cast<uint32_t>(cells.size()));
    for (std::size_t k = 0; k < cells.size() && status == 0; ++k) {
      const DrCell& c = cells[k];
      status = zhdsp_rc_add_drfir_channel(a, static_cast<uint32_t>(k), c.input, c.output, c.delay, c.low.data(),
                                          static_cast<int32_t>(c.low.size()), c.high.data(),
                                          static_cast<int32_t>(c.high.size()));
    }
    return status;
  });
}

inline zhdsp_config drfirConfig(int lanes) {
  zhdsp_config config = config48(lanes);
  config.harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR;
  config.drfir_num_lo_taps = 512;
  config.drfir_num_hi_taps = 256;
  return config;
}

struct TqCell {
  uint32_t input;
  uint32_t output;
  int32_t delay;
  float gain;
};

// A Teltra blob of pass-through IIR cells on the given routes and the given delay/gain cells.
inline Blob teltraBlob(const std::vector<std::vector<std::pair<uint32_t, uint32_t>>>& iir,
                       const std::vector<std::vector<TqCell>>& dg) {
  return buildBlob([&](zdsp_allocator* a) {
    int status = zhdsp_tq_add_filter_header(a, 5);
    int i = 0, d = 0;
    for (uint32_t s = 0; s < 5 && status == 0; ++s) {
      bool isIir = s == 0 || s == 1 || s == 3;
      if (isIir) {
        const auto& cells = iir[i++];
        status = zhdsp_tq_add_section_header(a, ZHDSP_TQ_TYPE_IIR, s, static_cast<uint32_t>(cells.size()));
        for (uint32_t c = 0; c < cells.size() && status == 0; ++c) {
          status = zhdsp_tq_add_iir_cell(a, c, cells[c].first, cells[c].second, nullptr, 2);
        }
      } else {
        const auto& cells = dg[d++];
        status = zhdsp_tq_add_section_header(a, ZHDSP_TQ_TYPE_DELAY_GAIN, s, static_cast<uint32_t>(cells.size()));
        for (uint32_t c = 0; c < cells.size() && status == 0; ++c) {
          status = zhdsp_tq_add_delay_gain_cell(a, c, cells[c].input, cells[c].output, cells[c].delay, cells[c].gain);
        }
      }
    }
    return status;
  });
}

inline zhdsp_config teltraConfig() {
  zhdsp_config config = config48(2);
  config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_IIR;
  return config;
}

inline zhdsp_config mrfirConfig() {
  zhdsp_config config = config48(2);
  config.harth_topology = ZHDSP_HARTH_TOPOLOGY_MRFIR;
  return config;
}

// Layer 0 (full rate) cells behind its bulk delay; the other layers present but empty.
inline Blob mrfirBlob(const std::vector<float>& t0, const std::vector<float>& t1, uint32_t delay,
                      uint32_t latency = 0) {
  return buildBlob([&](zdsp_allocator* a) {
    const zdsp_iir_section pass{0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    int status = zhdsp_rc_add_mrfir_filter_header(a, latency, 1, 4);
    if (status == 0) status = zhdsp_rc_add_mrfir_factor(a, 4, 1, 1);
    if (status == 0) status = zhdsp_rc_add_mrfir_factor_stage_iir(a, 0, 4, &pass, 1);
    if (status == 0) status = zhdsp_rc_add_mrfir_layer(a, 0, -1, delay, 2);
    if (status == 0) status = zhdsp_rc_add_mrfir_cell(a, 0, 0, 0, 0, t0.data(), static_cast<int32_t>(t0.size()));
    if (status == 0) status = zhdsp_rc_add_mrfir_cell(a, 1, 1, 1, 0, t1.data(), static_cast<int32_t>(t1.size()));
    for (uint32_t layer = 1; layer < 4 && status == 0; ++layer) status = zhdsp_rc_add_mrfir_layer(a, layer, 0, 0, 0);
    return status;
  });
}

// Gives the library a filter-cache budget for one test and takes it away afterwards (the other tests of
// this process load without caches).
class CacheBudget {
 public:
  explicit CacheBudget(uint32_t bank = 2) {
    zhdsp_lib_terminate();
    zhdsp_lib_config config{bank, 10000000};
    EXPECT_EQ(zhdsp_lib_init(&config), 0);
  }
  ~CacheBudget() {
    zhdsp_lib_terminate();
    zhdsp_lib_init(nullptr);
  }
};

// What a loader opened for `id` answers to one junk byte: 2 when it replays a recorded blob, 1 when it
// is a stage or recording loader that waits for the rest; the load is then cancelled.
inline int probe(zhdsp* instance, int64_t id) {
  zhdsp_filter_loader* loader = nullptr;
  if (zhdsp_drc_load_filter(instance, &loader, nullptr, id) != 0) return -1;
  const uint8_t junk = 0xAB;
  std::size_t taken = 0;
  int status = zhdsp_filter_loader_write(loader, &junk, 1, &taken);
  zhdsp_filter_loader_cancel(loader);
  return status;
}

inline std::vector<Fir> twoChannels(unsigned seed) {
  std::vector<Fir> filters(2);
  filters[0].taps = zdsp_test::randomSignal(180, seed, 0.3f);
  filters[1].taps = zdsp_test::randomSignal(41, seed + 1, 0.3f);
  filters[1].sections = {{-1.1f, 0.4f, 0.2f, -0.1f}};
  return filters;
}

// Opens a load with `open`, feeds the whole blob (waiting while the stage answers 4) and commits;
// with `settle` the fades then run out.
inline void loadFilter(Instance& instance, const std::function<int(zhdsp_filter_loader**)>& open, const Blob& blob,
                       std::size_t chunk, int block, bool settle = true) {
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(open(&loader), 0);
  Fed fed{4, 0, 0};
  for (int attempt = 0; attempt < 100 && fed.status == 4; ++attempt) {
    fed = feed(loader, blob, chunk);
    if (fed.status == 4) runSilence(instance, 1, block);
  }
  ASSERT_EQ(fed.status, 2);
  ASSERT_EQ(fed.consumed, blob.size());
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  if (settle) runSilence(instance, 40, block);
}

inline auto roomCorrection(Instance& instance) {
  return
      [&instance](zhdsp_filter_loader** loader) { return zhdsp_drc_load_filter(instance.get(), loader, nullptr, -1); };
}

inline auto teltra(Instance& instance) {
  return [&instance](zhdsp_filter_loader** loader) { return zhdsp_tq_load_filter(instance.get(), loader, 0); };
}

inline auto subSampling(Instance& instance) {
  return [&instance](zhdsp_filter_loader** loader) { return zhdsp_sub_sampling_load_filter(instance.get(), loader); };
}

inline Blob subSamplingBlob(const std::vector<std::pair<int32_t, std::vector<float>>>& cells) {
  return buildBlob([&](zdsp_allocator* a) {
    int status = zhdsp_sub_sampling_add_filter_header(a, static_cast<uint32_t>(cells.size()));
    for (std::size_t c = 0; c < cells.size() && status == 0; ++c) {
      status = zhdsp_sub_sampling_add_cell(a, static_cast<uint32_t>(c), static_cast<uint32_t>(c), cells[c].first,
                                           cells[c].second.data(), static_cast<int32_t>(cells[c].second.size()));
    }
    return status;
  });
}

// A response relative to the instance's reported latency: the value at sample m (m may be negative).
class Response {
 public:
  double at(int m) const {
    const int i = m + kOrigin;
    return i >= 0 && i < static_cast<int>(m_v.size()) ? m_v[i] : 0.0;
  }
  void add(int m, double x) {
    const int i = m + kOrigin;
    ASSERT_GE(i, 0);
    if (i >= static_cast<int>(m_v.size())) m_v.resize(i + 1, 0.0);
    m_v[i] += x;
  }
  void addFilter(const std::vector<float>& taps, int at, double gain = 1.0) {
    for (std::size_t k = 0; k < taps.size(); ++k) add(at + static_cast<int>(k), gain * taps[k]);
  }
  void add(const Response& other) {
    for (int i = 0; i < static_cast<int>(other.m_v.size()); ++i) add(i - kOrigin, other.m_v[i]);
  }
  // The response at `factor` times the rate, through a round trip whose taps are centred.
  Response upsampled(int factor, const std::vector<float>& roundTrip) const {
    Response out;
    const int centre = static_cast<int>(roundTrip.size() / 2);
    for (int i = 0; i < static_cast<int>(m_v.size()); ++i) {
      if (m_v[i] == 0.0) continue;
      for (std::size_t k = 0; k < roundTrip.size(); ++k) {
        out.add((i - kOrigin) * factor + static_cast<int>(k) - centre, m_v[i] * roundTrip[k]);
      }
    }
    return out;
  }
  double peak() const {
    double p = 0.0;
    for (double x : m_v) p = std::max(p, std::fabs(x));
    return p;
  }

 private:
  static constexpr int kOrigin = 4096;
  std::vector<double> m_v;
};

inline std::vector<float> roundTrip(int index) {
  zdsp_test::Heap heap;
  float* taps = nullptr;
  int count = 0;
  EXPECT_EQ(zdsp_coefficients_create_lp_filter(heap.get(), &taps, &count, index), 0);
  return std::vector<float>(taps, taps + count);
}

inline std::vector<float> withLeadingZeros(int zeros, std::vector<float> taps) {
  taps.insert(taps.begin(), zeros, 0.0f);
  return taps;
}

// The response of a cascade of biquads (a1, a2, b0, b1, b2) to an impulse, `length` samples.
inline std::vector<float> biquadCascade(const std::vector<zdsp_iir_section>& biquads, int length) {
  std::vector<double> x(length, 0.0);
  x[0] = 1.0;
  for (const zdsp_iir_section& q : biquads) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
      const double y = q.b0 * v + q.b1 * x1 + q.b2 * x2 - q.a1 * y1 - q.a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = y;
    }
  }
  return std::vector<float>(x.begin(), x.end());
}

enum class Stage { kRoomCorrection, kTeltra, kSubSampling };

// One kind of filter: the instance it loads into, its blob and what the instance must answer to an
// impulse on every input once it plays (relative to the reported latency).
struct FilterKind {
  const char* name;
  Stage stage;
  std::function<zhdsp_config()> config;
  zhdsp_test::Io io;
  std::vector<int> rates;
  std::function<Blob(int latency)> blob;  // given the instance's latency before the load
  // Expected at the filter chain's rate (the room-correction and Teltra stages run there) ...
  std::function<std::vector<Response>()> chainRate;
  // ... plus, at the device rate, the full-rate band (sub-sampling).
  std::function<std::vector<Response>()> deviceRate;
};

inline std::vector<FilterKind> filterKinds() {
  // FIIR: a FIR head per channel and a parallel IIR tail on channel 1; the latency word is the
  // five leading zeros.
  static const std::vector<float> f0 = zdsp_test::randomSignal(150, 101, 0.3f);
  static const std::vector<float> f1 = zdsp_test::randomSignal(30, 102, 0.3f);
  static const zdsp_piir_section tail{-1.2f, 0.5f, 0.2f, -0.1f};
  // DRFIR: low-rate taps at the rate of the resampling chain's far end and a full-rate part on each
  // diagonal cell, as designed filters have. (Above 48 kHz the band split hands the low-rate path
  // samples off its decimation grid, where the resampling chain aliases at about 1e-5 of full
  // scale: well below 1e-4 of a response that has its full-rate part.)
  static const std::vector<float> lo0 = zdsp_test::randomSignal(40, 103, 0.3f);
  static const std::vector<float> lo1 = zdsp_test::randomSignal(25, 104, 0.3f);
  static const std::vector<float> hi0 = zdsp_test::randomSignal(20, 105, 0.3f);
  static const std::vector<float> hi1 = zdsp_test::randomSignal(15, 110, 0.3f);
  // MRFIR: full-rate layer cells behind a bulk delay that the latency word names.
  static const std::vector<float> m0 = zdsp_test::randomSignal(200, 106, 0.3f);
  static const std::vector<float> m1 = zdsp_test::randomSignal(40, 107, 0.3f);
  // Teltra: a biquad per IIR cell on two paths; input 0 to output 0 at half gain 7 samples late,
  // input 1 to the subwoofer.
  static const std::vector<zdsp_iir_section> q0 = {
      {-1.6f, 0.7f, 0.5f, -0.3f, 0.1f}, {-0.5f, 0.2f, 1.0f, 0.4f, 0.0f}, {0.3f, 0.1f, 0.7f, 0.0f, 0.2f}};
  static const std::vector<zdsp_iir_section> q1 = {
      {-1.2f, 0.4f, 0.3f, 0.3f, 0.0f}, {0.0f, 0.0f, -1.0f, 0.0f, 0.0f}, {-0.9f, 0.3f, 0.5f, 0.5f, 0.5f}};
  static const std::vector<float> s0 = zdsp_test::randomSignal(64, 108, 0.3f);
  static const std::vector<float> s1 = zdsp_test::randomSignal(48, 109, 0.3f);
  const int drDelay0 = 60, drDelay1 = 30;  // the DRFIR cells' full-rate delay words

  return {
      {"FIIR",
       Stage::kRoomCorrection,
       [] { return config48(2); },
       zhdsp_test::Io(2, 2),
       {48000, 96000},
       [](int) {
         return fiirBlob({{withLeadingZeros(5, f0), {}}, {withLeadingZeros(5, f1), {tail}}}, 5);
       },
       [] {
         std::vector<Response> e(2);
         e[0].addFilter(f0, 0);
         e[1].addFilter(f1, 0);
         double s1 = 0.0, s2 = 0.0;  // the tail, fed with the input delayed by the head
         for (int n = 0; n < 600; ++n) {
           const double x = n == 35 ? 1.0 : 0.0;
           const double w = x - tail.a1 * s1 - tail.a2 * s2;
           e[1].add(n - 5, tail.b0 * w + tail.b1 * s1);
           s2 = s1;
           s1 = w;
         }
         return e;
       },
       nullptr},
      {"DRFIR",
       Stage::kRoomCorrection,
       [] { return drfirConfig(2); },
       zhdsp_test::Io(2, 2),
       {48000, 96000},
       [=](int) {
         return drfirBlob({{0, 0, drDelay0, lo0, hi0}, {1, 1, drDelay1, lo1, hi1}});
       },
       [=] {
         const std::vector<float> lowPass = roundTrip(4);
         std::vector<Response> low(2);
         low[0].addFilter(lo0, 0);
         low[1].addFilter(lo1, 0);
         const int factor = zdsp_coefficients_factor(4);
         std::vector<Response> e = {low[0].upsampled(factor, lowPass), low[1].upsampled(factor, lowPass)};
         // The full-rate path's delay: the word plus the low-rate path's round trip less the
         // full-rate FIR's own, not below 0 (cell 1's would be).
         const int lowTrip = zdsp_coefficients_delay(4);
         EXPECT_LT(drDelay1 + lowTrip - zdsp_coefficients_delay(3), 0);
         auto at = [&](int word) { return std::max(word + lowTrip - zdsp_coefficients_delay(3), 0) - lowTrip; };
         e[0].addFilter(hi0, at(drDelay0));
         e[1].addFilter(hi1, at(drDelay1));
         return e;
       },
       nullptr},
      {"MRFIR",
       Stage::kRoomCorrection,
       [] { return mrfirConfig(); },
       zhdsp_test::Io(2, 2),
       {48000, 96000},
       [](int) { return mrfirBlob(m0, m1, 10, 10); },
       [] {
         std::vector<Response> e(2);
         e[0].addFilter(m0, 0);
         e[1].addFilter(m1, 0);
         return e;
       },
       nullptr},
      {"Teltra",
       Stage::kTeltra,
       [] { return teltraConfig(); },
       zhdsp_test::Io({1, 2}, {1, 1, 2}),
       {48000, 96000},
       [](int) {
         return buildBlob([](zdsp_allocator* a) {
           int status = zhdsp_tq_add_filter_header(a, 5);
           for (uint32_t s = 0; s < 5 && status == 0; ++s) {
             const bool iir = s != 2 && s != 4;
             status = zhdsp_tq_add_section_header(a, iir ? ZHDSP_TQ_TYPE_IIR : ZHDSP_TQ_TYPE_DELAY_GAIN, s, 2);
             const int q = s == 0 ? 0 : s == 1 ? 1 : 2;
             for (uint32_t c = 0; c < 2 && status == 0; ++c) {
               if (iir) {
                 status = zhdsp_tq_add_iir_cell(a, c, c, c, &(c == 0 ? q0 : q1)[q], 1);
               } else if (s == 2) {
                 status = zhdsp_tq_add_delay_gain_cell(a, c, c, c, 0, 1.0f);
               } else {
                 status = zhdsp_tq_add_delay_gain_cell(a, c, c, c == 0 ? 0 : 2, c == 0 ? 7 : 0, c == 0 ? 0.5f : 1.0f);
               }
             }
           }
           return status;
         });
       },
       [] {
         std::vector<Response> e(3);
         e[0].addFilter(biquadCascade(q0, 1500), 7, 0.5);
         e[2].addFilter(biquadCascade(q1, 1500), 0);
         return e;
       },
       nullptr},
      {"sub-sampling",
       Stage::kSubSampling,
       [] { return config48(2); },
       zhdsp_test::Io(2, 2),
       {96000, 192000},
       // The cells' delays count from the input: placed around the latency, where the band of a
       // designed filter lies.
       [](int latency) {
         return subSamplingBlob({{latency - 20, s0}, {latency + 5, s1}});
       },
       [] {
         std::vector<Response> e(2);  // the chain passes the low band unfiltered
         e[0].add(0, 1.0);
         e[1].add(0, 1.0);
         return e;
       },
       [] {
         std::vector<Response> e(2);
         e[0].addFilter(s0, -20);
         e[1].addFilter(s1, 5);
         return e;
       }},
  };
}

inline int openLoad(Instance& instance, Stage stage, zhdsp_filter_loader** loader) {
  switch (stage) {
    case Stage::kRoomCorrection:
      return zhdsp_drc_load_filter(instance.get(), loader, nullptr, -1);
    case Stage::kTeltra:
      return zhdsp_tq_load_filter(instance.get(), loader, 0);
    case Stage::kSubSampling:
      return zhdsp_sub_sampling_load_filter(instance.get(), loader);
  }
  return -1;
}

inline void enableStage(zhdsp* instance, Stage stage) {
  if (stage == Stage::kRoomCorrection) zhdsp_drc_enable(instance, 1);
  if (stage == Stage::kTeltra) zhdsp_tq_enable(instance, 1);
}

inline int blockFor(int rate) { return rate <= 48000 ? 128 : rate <= 96000 ? 256 : 512; }

// Every kind at the rates where it exists, fed whole and one byte per call: the instance's impulse
// response, less its reported latency, is the loaded filter (through the band split above 48 kHz).
TEST(FilterLoader, EveryKindPlaysItsFilterAtEachRateWholeOrByteByByte) {
  for (const FilterKind& kind : filterKinds()) {
    for (int rate : kind.rates) {
      const int factor = rate / 48000;
      for (bool bytewise : {false, true}) {
        SCOPED_TRACE(std::string(kind.name) + " at " + std::to_string(rate) +
                     (bytewise ? ", byte by byte" : ", whole"));
        const int block = blockFor(rate);
        Instance instance(kind.config(), kind.io, rate, block);
        ASSERT_TRUE(instance.ok()) << instance.error();
        enableStage(instance.get(), kind.stage);
        runSilence(instance, 12, block);
        const int before = zhdsp_get_latency(instance.get());
        const Blob blob = kind.blob(before);
        loadFilter(
            instance, [&](zhdsp_filter_loader** loader) { return openLoad(instance, kind.stage, loader); }, blob,
            bytewise ? 1 : blob.size(), block);
        const int latency = zhdsp_get_latency(instance.get());
        std::vector<Response> expected = kind.chainRate();
        if (factor > 1) {
          const std::vector<float> split = roundTrip(factor == 2 ? 0 : 1);
          for (Response& r : expected) r = r.upsampled(factor, split);
        }
        if (kind.deviceRate) {
          const std::vector<Response> band = kind.deviceRate();
          for (std::size_t o = 0; o < band.size(); ++o) expected[o].add(band[o]);
        }
        const std::size_t length = static_cast<std::size_t>(latency + 1600 * factor);
        const auto measured = impulseResponse(instance, block, length);
        ASSERT_EQ(measured.size(), expected.size());
        for (std::size_t o = 0; o < measured.size(); ++o) {
          const double peak = expected[o].peak();
          const double tolerance = peak > 0.0 ? 1e-4 * peak : 1e-6;
          double worst = 0.0;
          int worstAt = 0;
          for (int n = 0; n < static_cast<int>(length); ++n) {
            const double error = std::fabs(measured[o][n] - expected[o].at(n - latency));
            if (error > worst) {
              worst = error;
              worstAt = n - latency;
            }
          }
          EXPECT_LE(worst, tolerance) << "output " << o << ", worst at " << worstAt << " of the latency " << latency
                                      << " (peak " << peak << ")";
        }
      }
    }
  }
  // There is no sub-sampling filter at 48 kHz.
  Instance direct(config48(2), 2, 2, 48000, 128);
  zhdsp_filter_loader* loader = nullptr;
  EXPECT_EQ(zhdsp_sub_sampling_load_filter(direct.get(), &loader), 1);
}

// A decaying noise response, different for every seed.
inline std::vector<float> decaying(int taps, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> out(static_cast<std::size_t>(taps));
  for (int n = 0; n < taps; ++n) out[n] = dist(rng) * std::exp(-3.0f * n / taps);
  out[0] = 1.0f;
  return out;
}

inline int openWithId(Instance& instance, Stage stage, int64_t id, zhdsp_filter_loader** loader) {
  switch (stage) {
    case Stage::kRoomCorrection:
      return zhdsp_drc_load_filter(instance.get(), loader, nullptr, id);
    case Stage::kTeltra:
      return zhdsp_tq_load_filter(instance.get(), loader, id);
    case Stage::kSubSampling:
      return zhdsp_sub_sampling_load_filter(instance.get(), loader);
  }
  return -1;
}

}  // namespace loader_test
