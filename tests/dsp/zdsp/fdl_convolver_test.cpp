#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "processor_test_util.h"
#include "zdsp/zdsp_fdl_convolver.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::Channels;
using zdsp_test::Heap;

zdsp_processor* asProcessor(zdsp_fdl_convolver* fdl) { return reinterpret_cast<zdsp_processor*>(fdl); }

struct Filter {
  int input;
  int output;
  std::vector<float> taps;
};

zdsp_fdl_convolver* build(Heap& heap, const zdsp_fdl_convolver_config& config) {
  zdsp_fdl_convolver* fdl = nullptr;
  zdsp_fdl_convolver_alloc(heap.get(), &fdl, &config);
  EXPECT_TRUE(heap.good()) << zdsp_test::takeLastError();
  EXPECT_EQ(zdsp_fdl_convolver_init(fdl, &config), 0);
  return fdl;
}

int load(zdsp_fdl_convolver* fdl, const std::vector<Filter>& filters) {
  const zdsp_cell_loader_ops* loader = zdsp_cell_loader_of(asProcessor(fdl));
  for (const auto& f : filters) {
    int status = loader->load_cell(asProcessor(fdl), f.input, f.output, f.taps.data(), static_cast<int>(f.taps.size()));
    if (status != 0) return status;
  }
  return loader->load_commit(asProcessor(fdl));
}

// Runs `blocks` blocks of the given input signals and returns every output signal.
std::vector<std::vector<float>> run(zdsp_fdl_convolver* fdl, const std::vector<std::vector<float>>& inputs, int outputs,
                                    int blocks) {
  const int p = fdl->p;
  std::vector<std::vector<float>> result(outputs);
  Channels in(static_cast<int>(inputs.size()), p), out(outputs, p, 7.0f);
  for (int b = 0; b < blocks; ++b) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::copy(inputs[i].begin() + b * p, inputs[i].begin() + (b + 1) * p, in[i]);
    }
    EXPECT_EQ(zdsp_test::process(fdl, in, out, p), 0);
    for (int o = 0; o < outputs; ++o) {
      result[o].insert(result[o].end(), out.channel(o).begin(), out.channel(o).end());
    }
  }
  return result;
}

// The sum over an output's cells of the direct convolutions.
std::vector<double> expected(const std::vector<std::vector<float>>& inputs, const std::vector<Filter>& filters,
                             int output, size_t length) {
  std::vector<double> sum(length, 0.0);
  for (const auto& f : filters) {
    if (f.output != output) continue;
    auto y = zdsp_test::convolve(inputs[f.input], f.taps, length);
    for (size_t n = 0; n < length; ++n) sum[n] += y[n];
  }
  return sum;
}

TEST(FdlConvolver, MatchesDirectConvolutionForTapCountsFormsAndBlockSizes) {
  struct Case {
    int fft_size;
    int taps;  // -1: one partition, -2: two partitions
    bool diagonal;
    bool double_buffer;
  };
  std::vector<Case> cases;
  for (int n : {64, 256, 512}) {
    for (int taps : {1, -1, -2, 1024, 1000}) {
      cases.push_back({n, taps, true, false});
      cases.push_back({n, taps, false, true});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "N " << c.fft_size << " taps " << c.taps << " diagonal " << c.diagonal);
    const int p = c.fft_size / 2;
    const int taps = c.taps == -1 ? p : c.taps == -2 ? 2 * p : c.taps;
    // three channels: two share each transform, the third has its own
    const int ins = c.diagonal ? 3 : 2;
    const int outs = 3;
    std::vector<Filter> filters;
    unsigned seed = 11;
    if (c.diagonal) {
      for (int k = 0; k < 3; ++k) filters.push_back({k, k, zdsp_test::randomSignal(taps, seed++)});
    } else {
      for (int o = 0; o < outs; ++o) {
        for (int i = 0; i < ins; ++i) {
          if (o == 2 && i == 0) continue;  // an output fed by one input only
          filters.push_back({i, o, zdsp_test::randomSignal(taps, seed++)});
        }
      }
    }
    zdsp_fdl_convolver_config config{c.double_buffer, c.fft_size, taps, ins, outs, c.diagonal ? 3 : ins * outs};
    Heap heap;
    zdsp_fdl_convolver* fdl = build(heap, config);
    ASSERT_EQ(fdl->diagonal, c.diagonal ? 1 : 0);
    ASSERT_EQ(load(fdl, filters), 0);
    const int blocks = (taps + p - 1) / p + 4;
    std::vector<std::vector<float>> inputs;
    for (int i = 0; i < ins; ++i) inputs.push_back(zdsp_test::randomSignal(blocks * p, 100 + i));
    auto result = run(fdl, inputs, outs, blocks);
    for (int o = 0; o < outs; ++o) {
      auto want = expected(inputs, filters, o, result[o].size());
      EXPECT_LT(zdsp_test::relativeError(result[o], want), 1e-5) << "output " << o;
    }
  }
}

TEST(FdlConvolver, AllocRefusesPartitionCountsOutsideOneTo128) {
  struct Case {
    int fft_size;
    int taps;
    std::string error;
  };
  const std::vector<Case> cases = {{512, 33025, "FDL: Too many partitions (130)"},
                                   {512, 0, "Max num partitions == 0"},
                                   {1000, 1000, "FFT: N not a power of 2"}};
  for (const auto& c : cases) {
    zdsp_test::takeLastError();
    zdsp_fdl_convolver_config config{1, c.fft_size, c.taps, 2, 2, 2};
    zdsp_test::TwoPass pass;
    zdsp_fdl_convolver* fdl = nullptr;
    EXPECT_FALSE(pass.build([&](zdsp_allocator* a) { zdsp_fdl_convolver_alloc(a, &fdl, &config); }));
    EXPECT_EQ(pass.error(), c.error);
    EXPECT_EQ(fdl, nullptr);
  }
  // 128 partitions is the limit, and measuring so many does not overrun the safe space
  zdsp_fdl_convolver_config config{1, 512, 128 * 256, 2, 2, 4};
  zdsp_test::TwoPass pass;
  zdsp_fdl_convolver* fdl = nullptr;
  ASSERT_TRUE(pass.build([&](zdsp_allocator* a) { zdsp_fdl_convolver_alloc(a, &fdl, &config); })) << pass.error();
  ASSERT_EQ(zdsp_fdl_convolver_init(fdl, &config), 0);
  EXPECT_EQ(fdl->k, 128);
}

// A transform this large would take minutes to plan; alloc refuses it like too many partitions.
TEST(FdlConvolver, AllocRefusesFftSizesAboveTheLimit) {
  for (int size : {2 * ZDSP_FDL_MAX_FFT_SIZE, 1 << 30}) {
    zdsp_test::takeLastError();
    zdsp_fdl_convolver_config config{1, size, 1024, 2, 2, 4};
    zdsp_test::TwoPass pass;
    zdsp_fdl_convolver* fdl = nullptr;
    EXPECT_FALSE(pass.build([&](zdsp_allocator* a) { zdsp_fdl_convolver_alloc(a, &fdl, &config); }));
    EXPECT_EQ(pass.error(), "FDL: fft size (" + std::to_string(size) + ") above 65536");
    EXPECT_EQ(fdl, nullptr);
  }
  zdsp_fdl_convolver_config config{1, ZDSP_FDL_MAX_FFT_SIZE, 1024, 1, 1, 1};
  zdsp_test::TwoPass pass;
  zdsp_fdl_convolver* fdl = nullptr;
  ASSERT_TRUE(pass.build([&](zdsp_allocator* a) { zdsp_fdl_convolver_alloc(a, &fdl, &config); })) << pass.error();
  EXPECT_EQ(zdsp_fdl_convolver_init(fdl, &config), 0);
}

// A commit that is taken back (by the next load, or by a cancel) before any process call took it
// over leaves no filter that ever played: process must say so, not play silence as a success.
// Once the next commit comes, that filter plays.
TEST(FdlConvolver, ACommitTakenBackBeforeItPlayedLeavesNoFilter) {
  const int p = 32;
  for (int sets : {2, 1}) {
    for (bool cancel : {false, true}) {
      SCOPED_TRACE(std::to_string(sets) + (cancel ? " sets, cancel" : " sets, next load"));
      Heap heap;
      zdsp_fdl_convolver* fdl = build(heap, {sets == 2, 2 * p, 2 * p, 1, 1, 1});
      zdsp_processor* processor = asProcessor(fdl);
      const zdsp_cell_loader_ops* loader = zdsp_cell_loader_of(processor);
      ASSERT_EQ(load(fdl, {{0, 0, {0.5f}}}), 0);
      const float other = 0.25f;
      ASSERT_EQ(loader->load_cell(processor, 0, 0, &other, 1), 0);
      if (cancel) {
        ASSERT_EQ(loader->load_cancel(processor), 0);
      }
      Channels in(1, p, 1.0f), out(1, p, 9.0f);
      zdsp_test::takeLastError();
      EXPECT_EQ(zdsp_test::process(fdl, in, out, p), ZDSP_ERR_STATE);
      EXPECT_EQ(zdsp_test::takeLastError(), "FDL not initialized");
      EXPECT_EQ(zdsp_processor_get_response_length(processor), 0);
      if (!cancel) {
        ASSERT_EQ(loader->load_commit(processor), 0);
        ASSERT_EQ(zdsp_test::process(fdl, in, out, p), 0);
        for (int i = 0; i < p; ++i) ASSERT_NEAR(out[0][i], 0.25f, 1e-6f) << i;
      }
    }
  }
  // after clear_cells, too, a taken-back commit leaves nothing: the cleared set does not come back
  Heap heap;
  zdsp_fdl_convolver* fdl = build(heap, {1, 2 * p, 2 * p, 1, 1, 1});
  zdsp_processor* processor = asProcessor(fdl);
  const zdsp_cell_loader_ops* loader = zdsp_cell_loader_of(processor);
  ASSERT_EQ(load(fdl, {{0, 0, {0.5f}}}), 0);
  Channels in(1, p, 1.0f), out(1, p);
  ASSERT_EQ(zdsp_test::process(fdl, in, out, p), 0);
  ASSERT_EQ(loader->clear_cells(processor), 0);
  ASSERT_EQ(load(fdl, {{0, 0, {0.25f}}}), 0);
  ASSERT_EQ(loader->load_cell(processor, 0, 0, in[0], 1), 0);
  ASSERT_EQ(loader->load_cancel(processor), 0);
  EXPECT_EQ(zdsp_test::process(fdl, in, out, p), ZDSP_ERR_STATE);
  zdsp_test::takeLastError();
}

TEST(FdlConvolver, ProcessEscapesWithoutFilterOrOnAWrongFrameCount) {
  Heap heap;
  zdsp_fdl_convolver_config config{1, 512, 1024, 1, 1, 1};
  zdsp_fdl_convolver* fdl = build(heap, config);
  EXPECT_EQ(fdl->p, 256);
  EXPECT_EQ(fdl->k, 4);
  Channels in(1, 256, 1.0f), out(1, 256);
  zdsp_test::takeLastError();
  EXPECT_EQ(zdsp_test::process(fdl, in, out, 256), ZDSP_ERR_STATE);
  EXPECT_EQ(zdsp_test::takeLastError(), "FDL not initialized");

  std::vector<float> one = {1.0f};
  ASSERT_EQ(load(fdl, {{0, 0, one}}), 0);
  EXPECT_EQ(zdsp_test::process(fdl, in, out, 255), ZDSP_ERR_FRAMES);
  EXPECT_EQ(zdsp_test::takeLastError(), "num_frames(255) != nfft2(256)");
  EXPECT_EQ(zdsp_test::process(fdl, in, out, 256), 0);

  // with two sets a cancelled load leaves the playing filter (one set: see below)
  const zdsp_cell_loader_ops* loader = zdsp_cell_loader_of(asProcessor(fdl));
  EXPECT_EQ(loader->load_cell(asProcessor(fdl), 0, 0, one.data(), 1), 0);
  EXPECT_EQ(loader->load_cancel(asProcessor(fdl)), 0);
  EXPECT_EQ(zdsp_test::process(fdl, in, out, 256), 0);
  EXPECT_EQ(loader->load_commit(asProcessor(fdl)), ZDSP_ERR_STATE);  // nothing in progress
  zdsp_test::takeLastError();
}

TEST(FdlConvolver, SingleUnitTapPassesTheBlockInTheSameCall) {
  Heap heap;
  zdsp_fdl_convolver* fdl = build(heap, {0, 64, 32, 1, 1, 1});
  ASSERT_EQ(load(fdl, {{0, 0, {1.0f}}}), 0);
  Channels in(1, 32), out(1, 32);
  auto signal = zdsp_test::randomSignal(32, 5);
  std::copy(signal.begin(), signal.end(), in[0]);
  ASSERT_EQ(zdsp_test::process(fdl, in, out, 32), 0);
  for (int i = 0; i < 32; ++i) EXPECT_NEAR(out[0][i], in[0][i], 1e-6f);
}

TEST(FdlConvolver, AFilterChangeDiscardsTheHistoryAtTheFirstBlockAfterCommit) {
  // taps of 2P whose only non-zero tap is tap P: a delay of P
  const int p = 32;
  std::vector<float> delay(2 * p, 0.0f);
  delay[p] = 1.0f;
  std::vector<float> gain(1, 2.0f);
  Heap heap;
  zdsp_fdl_convolver* fdl = build(heap, {1, 2 * p, 2 * p, 1, 1, 1});
  ASSERT_EQ(load(fdl, {{0, 0, gain}}), 0);
  Channels in(1, p), out(1, p);
  std::vector<std::vector<float>> blocks;
  for (int b = 0; b < 6; ++b) blocks.push_back(zdsp_test::randomSignal(p, 40 + b));
  auto feed = [&](int b) {
    std::copy(blocks[b].begin(), blocks[b].end(), in[0]);
    EXPECT_EQ(zdsp_test::process(fdl, in, out, p), 0);
    return out.channel(0);
  };
  feed(0);
  // load the delay into the idle set while blocks keep running: inaudible until commit
  const zdsp_cell_loader_ops* loader = zdsp_cell_loader_of(asProcessor(fdl));
  ASSERT_EQ(loader->load_cell(asProcessor(fdl), 0, 0, delay.data(), 2 * p), 0);
  auto b1 = feed(1);
  for (int i = 0; i < p; ++i) ASSERT_NEAR(b1[i], 2.0f * blocks[1][i], 1e-5f);
  ASSERT_EQ(loader->load_commit(asProcessor(fdl)), 0);
  // the switch: the older partition has no history yet, so the delayed block is silent
  auto b2 = feed(2);
  for (int i = 0; i < p; ++i) ASSERT_NEAR(b2[i], 0.0f, 1e-6f) << i;
  auto b3 = feed(3);
  for (int i = 0; i < p; ++i) ASSERT_NEAR(b3[i], blocks[2][i], 1e-5f) << i;
}

// Kept history: every input is transformed whatever the filter uses, a filter change keeps it,
// and a twin takes it over, so that a convolver loaded while it was not running plays at once what
// one that held its filter all along plays; a flush still empties it. A twin that does not keep
// its history, or has another layout, is refused.
TEST(FdlConvolver, KeptHistoryLetsATwinPlayAsIfItHadRunAllAlong) {
  const int p = 32, blocks = 12, switchAt = 6, total = blocks + 2;
  const zdsp_fdl_convolver_config config{0, 2 * p, 3 * p, 2, 2, 4};
  Heap heap;
  zdsp_fdl_convolver* playing = build(heap, config);
  zdsp_fdl_convolver* twin = build(heap, config);
  zdsp_fdl_convolver* reference = build(heap, config);
  zdsp_fdl_convolver* plain = build(heap, config);
  for (zdsp_fdl_convolver* fdl : {playing, twin, reference}) ASSERT_EQ(zdsp_fdl_convolver_keep_history(fdl), 0);
  EXPECT_EQ(zdsp_fdl_convolver_adopt_history(twin, plain), -1);
  zdsp_fdl_convolver* other = build(heap, {0, 2 * p, 2 * p, 2, 2, 4});
  ASSERT_EQ(zdsp_fdl_convolver_keep_history(other), 0);
  EXPECT_EQ(zdsp_fdl_convolver_adopt_history(twin, other), -1);

  // The playing filter uses input 0 only; the new one both inputs, with three partitions.
  const std::vector<Filter> before = {{0, 0, zdsp_test::randomSignal(2 * p, 1)}};
  const std::vector<Filter> after = {{0, 0, zdsp_test::randomSignal(3 * p, 2)},
                                     {1, 0, zdsp_test::randomSignal(3 * p, 3)},
                                     {1, 1, zdsp_test::randomSignal(2 * p, 4)}};
  ASSERT_EQ(load(playing, before), 0);
  ASSERT_EQ(load(twin, after), 0);
  ASSERT_EQ(load(reference, after), 0);
  const std::vector<std::vector<float>> inputs = {zdsp_test::randomSignal(p * total, 5),
                                                  zdsp_test::randomSignal(p * total, 6)};
  Channels in(2, p), out(2, p), want(2, p);
  auto take = [&](int b) {
    for (int i = 0; i < 2; ++i) std::copy(inputs[i].begin() + b * p, inputs[i].begin() + (b + 1) * p, in[i]);
  };
  for (int b = 0; b < blocks; ++b) {
    take(b);
    if (b == switchAt) {
      ASSERT_EQ(zdsp_fdl_convolver_adopt_history(twin, playing), 0);
    }
    ASSERT_EQ(zdsp_test::process(b < switchAt ? playing : twin, in, out, p), 0);
    ASSERT_EQ(zdsp_test::process(reference, in, want, p), 0);
    if (b < switchAt) continue;
    for (int o = 0; o < 2; ++o) {
      for (int n = 0; n < p; ++n) ASSERT_NEAR(out[o][n], want[o][n], 1e-5) << "block " << b << " output " << o;
    }
  }
  // A filter change in place keeps the history too: the older partition plays at once.
  ASSERT_EQ(load(twin, before), 0);
  take(blocks);
  ASSERT_EQ(zdsp_test::process(twin, in, out, p), 0);
  const std::vector<double> direct = expected(inputs, before, 0, static_cast<std::size_t>(p) * total);
  for (int n = 0; n < p; ++n) ASSERT_NEAR(out[0][n], direct[blocks * p + n], 1e-4) << n;
  // A flush empties it: only the newest block plays.
  ASSERT_EQ(zdsp_fdl_convolver_flush(asProcessor(twin)), 0);
  take(blocks + 1);
  ASSERT_EQ(zdsp_test::process(twin, in, out, p), 0);
  for (int n = 0; n < p; ++n) {
    double sum = 0.0;
    for (int k = 0; k <= n; ++k) sum += in[0][n - k] * before[0].taps[k];
    ASSERT_NEAR(out[0][n], sum, 1e-4) << n;
  }
}

// A convolver about to take over its twin's history copies it and computes its share of the first
// block from it ahead, in parts; the take-over keeps both, and the first block plays as if it had
// run all along. What was copied or computed before the twin ran another block is stale and not
// used.
TEST(FdlConvolver, AShareComputedFromTheTwinBeforeATakeOverPlaysInTheFirstBlock) {
  const int p = 32, blocks = 10, total = blocks + 1;
  const zdsp_fdl_convolver_config config{0, 2 * p, 4 * p, 2, 2, 4};
  const std::vector<Filter> before = {{0, 0, zdsp_test::randomSignal(4 * p, 11)},
                                      {1, 1, zdsp_test::randomSignal(3 * p, 12)}};
  const std::vector<Filter> after = {{0, 0, zdsp_test::randomSignal(4 * p, 13)},
                                     {1, 0, zdsp_test::randomSignal(3 * p, 14)},
                                     {1, 1, zdsp_test::randomSignal(4 * p, 15)}};
  const std::vector<std::vector<float>> inputs = {zdsp_test::randomSignal(p * total, 16),
                                                  zdsp_test::randomSignal(p * total, 17)};
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "twin ran a block after the share was computed" : "share current");
    Heap heap;
    zdsp_fdl_convolver* playing = build(heap, config);
    zdsp_fdl_convolver* incoming = build(heap, config);
    zdsp_fdl_convolver* reference = build(heap, config);
    for (zdsp_fdl_convolver* fdl : {playing, incoming, reference}) ASSERT_EQ(zdsp_fdl_convolver_keep_history(fdl), 0);
    ASSERT_EQ(load(playing, before), 0);
    ASSERT_EQ(load(reference, after), 0);
    Channels in(2, p), out(2, p), want(2, p);
    auto take = [&](int b) {
      for (int i = 0; i < 2; ++i) std::copy(inputs[i].begin() + b * p, inputs[i].begin() + (b + 1) * p, in[i]);
    };
    const int switchAt = blocks - 2;
    for (int b = 0; b < switchAt; ++b) {
      take(b);
      ASSERT_EQ(zdsp_test::process(playing, in, out, p), 0);
      ASSERT_EQ(zdsp_test::process(reference, in, want, p), 0);
      if (b == switchAt - 2) {
        // Nothing committed yet: nothing to compute.
        zdsp_fdl_convolver_prepare_tails_from(incoming, playing, 2, 2);
        EXPECT_EQ(incoming->tails_ready, 0u);
        ASSERT_EQ(load(incoming, after), 0);
        // The cells go by output: 0 <- 0, 0 <- 1, 1 <- 1. A third of them is half of output 0's.
        zdsp_fdl_convolver_prepare_tails_from(incoming, playing, 1, 3);
        EXPECT_EQ(incoming->tails_ready, 0u);
        zdsp_fdl_convolver_copy_history_ahead(incoming, playing, 1);
        zdsp_fdl_convolver_prepare_tails_from(incoming, playing, 2, 3);
        EXPECT_EQ(incoming->tails_ready, 1u);
        zdsp_fdl_convolver_prepare_tails_from(incoming, playing, 3, 3);
        EXPECT_EQ(incoming->tails_ready, 3u);
        if (!stale) continue;
        // The twin runs one more block: what was computed is out of date.
        take(++b);
        ASSERT_EQ(zdsp_test::process(playing, in, out, p), 0);
        ASSERT_EQ(zdsp_test::process(reference, in, want, p), 0);
      } else if (b == switchAt - 1 && !stale) {
        zdsp_fdl_convolver_prepare_tails_from(incoming, playing, 1, 1);
        zdsp_fdl_convolver_copy_history_ahead(incoming, playing, 2);
      }
    }
    ASSERT_EQ(zdsp_fdl_convolver_adopt_history(incoming, playing), 0);
    for (int b = switchAt; b < blocks; ++b) {
      take(b);
      ASSERT_EQ(zdsp_test::process(incoming, in, out, p), 0);
      ASSERT_EQ(zdsp_test::process(reference, in, want, p), 0);
      for (int o = 0; o < 2; ++o) {
        for (int n = 0; n < p; ++n) ASSERT_NEAR(out[o][n], want[o][n], 1e-5) << "block " << b << " output " << o;
      }
    }
  }
}

// A load that is cancelled half-way leaves the playing filter alone with two sets; with one set
// it rewrote the only set, and the convolver has no filter any more.
TEST(FdlConvolver, CancelledLoadKeepsThePlayingSetOnlyWithTwoSets) {
  const int p = 32;
  for (int sets : {2, 1}) {
    Heap heap;
    zdsp_fdl_convolver* fdl = build(heap, {sets == 2, 2 * p, 2 * p, 1, 1, 1});
    ASSERT_EQ(load(fdl, {{0, 0, {0.5f}}}), 0);
    Channels in(1, p, 1.0f), out(1, p);
    ASSERT_EQ(zdsp_test::process(fdl, in, out, p), 0);
    const zdsp_cell_loader_ops* loader = zdsp_cell_loader_of(asProcessor(fdl));
    const float other = 0.25f;
    ASSERT_EQ(loader->load_cell(asProcessor(fdl), 0, 0, &other, 1), 0);
    ASSERT_EQ(loader->load_cancel(asProcessor(fdl)), 0);
    if (sets == 2) {
      ASSERT_EQ(zdsp_test::process(fdl, in, out, p), 0);
      for (int i = 0; i < p; ++i) ASSERT_NEAR(out[0][i], 0.5f, 1e-6f) << i;
      EXPECT_EQ(zdsp_processor_get_response_length(asProcessor(fdl)), 0);
    } else {
      EXPECT_NE(zdsp_test::process(fdl, in, out, p), 0) << "no filter left to play";
    }
  }
}

TEST(FdlConvolver, OutputsWithoutCellsFollowTheModeAndCellsOnAnOutputAreSummed) {
  Heap heap;
  zdsp_fdl_convolver* fdl = build(heap, {0, 64, 32, 2, 2, 4});
  ASSERT_EQ(load(fdl, {{0, 0, {1.0f}}, {1, 0, {0.5f}}}), 0);
  Channels in(2, 32), out(2, 32, 3.0f);
  in.channel(0).assign(32, 1.0f);
  in.channel(1).assign(32, 4.0f);
  ASSERT_EQ(zdsp_test::process(fdl, in, out, 32, ZDSP_MODE_ADD), 0);
  EXPECT_NEAR(out[0][5], 3.0f + 1.0f + 2.0f, 1e-5f);
  EXPECT_EQ(out[1][5], 3.0f);
  ASSERT_EQ(zdsp_test::process(fdl, in, out, 32, ZDSP_MODE_WRITE), 0);
  EXPECT_NEAR(out[0][5], 3.0f, 1e-5f);
  EXPECT_EQ(out[1][5], 0.0f);
  out.fill(8.0f);
  ASSERT_EQ(zdsp_test::process(fdl, in, out, 32, ZDSP_MODE_NONE), 0);
  EXPECT_EQ(out[0][5], 8.0f);
}

TEST(FdlConvolver, LoaderChecksCellsAgainstTheConfiguration) {
  Heap heap;
  zdsp_fdl_convolver* diagonal = build(heap, {0, 64, 64, 2, 2, 2});
  zdsp_processor* d = asProcessor(diagonal);
  std::vector<float> taps(65, 0.1f);
  EXPECT_EQ(diagonal->loader->load_cell(d, 1, 1, taps.data(), 4), ZDSP_ERR_STATE);  // out of order
  EXPECT_EQ(diagonal->loader->load_cell(d, 0, 0, taps.data(), 65), ZDSP_ERR_ARG);   // beyond 2 partitions
  EXPECT_EQ(diagonal->loader->load_cell(d, 0, 2, taps.data(), 4), ZDSP_ERR_ARG);
  EXPECT_EQ(diagonal->loader->load_cell(d, 0, 0, nullptr, 4), ZDSP_ERR_ARG);
  EXPECT_EQ(diagonal->loader->load_cell(d, 0, 0, taps.data(), 64), 0);
  EXPECT_EQ(diagonal->loader->load_cell(d, 1, 1, taps.data(), 64), 0);
  EXPECT_EQ(diagonal->loader->load_cell(d, 1, 1, taps.data(), 64), ZDSP_ERR_ARG);  // set full

  EXPECT_EQ(zdsp_fdl_convolver_get_num_partitions(512, 1024), 4);
  EXPECT_EQ(zdsp_fdl_convolver_get_num_partitions(512, 1025), 5);
  EXPECT_EQ(zdsp_fdl_convolver_can_handle(diagonal, 2, 2, 64), 0);
  EXPECT_EQ(zdsp_fdl_convolver_can_handle(diagonal, 2, 2, 65), 1);
  EXPECT_EQ(zdsp_fdl_convolver_can_handle(diagonal, 3, 2, 64), 1);

  // the matrix form loads every non-null cell and commits
  zdsp_fdl_convolver* full = build(heap, {1, 64, 64, 2, 2, 4});
  const float* row0[2] = {taps.data(), nullptr};
  const float* row1[2] = {nullptr, taps.data()};
  const float* const* rows[2] = {row0, row1};
  zdsp_fdl_filter_matrix matrix{rows, 2, 2};
  EXPECT_EQ(zdsp_fdl_convolver_load_filter_matrix(full, &matrix, 64), 0);
  EXPECT_EQ(full->sets[1].num_cells, 2);
  Channels in(2, 32, 1.0f), out(2, 32);
  EXPECT_EQ(zdsp_test::process(full, in, out, 32), 0);
  EXPECT_EQ(zdsp_fdl_convolver_load_filter(full, rows, 2, 2, 65), ZDSP_ERR_ARG);
  out.fill(0.0f);
  EXPECT_EQ(zdsp_test::process(full, in, out, 32), 0);  // a failed load leaves the playing filter (two sets)
  EXPECT_NEAR(out[1][31], 6.4f, 1e-4f);
  zdsp_fdl_filter_matrix none{rows, 0, 2};
  EXPECT_EQ(zdsp_fdl_convolver_load_filter_matrix(full, &none, 64), ZDSP_ERR_STATE);  // commit of nothing
}

TEST(FdlConvolver, LoadingLeavesTheScratchThatSiblingsShareAlone) {
  // Two siblings overlay their scratch. A loader fills the idle one while the audio thread runs
  // the other, so a load must not write into that memory.
  const zdsp_fdl_convolver_config config{1, 64, 96, 2, 2, 4};
  zdsp_test::TwoPass pass;
  zdsp_fdl_convolver* playing = nullptr;
  zdsp_fdl_convolver* idle = nullptr;
  ASSERT_TRUE(pass.build([&](zdsp_allocator* a) {
    uint64_t saved[ZDSP_NUM_BANKS];
    zdsp_allocator_get_current_scratch_offset(a, saved);
    zdsp_fdl_convolver_alloc(a, &playing, &config);
    zdsp_allocator_restore_scratch_offset(a, saved);
    zdsp_fdl_convolver_alloc(a, &idle, &config);
    zdsp_allocator_restore_scratch_offset(a, saved);
  })) << pass.error();
  ASSERT_EQ(zdsp_fdl_convolver_init(playing, &config), 0);
  ASSERT_EQ(zdsp_fdl_convolver_init(idle, &config), 0);
  ASSERT_EQ(playing->time_buffer, idle->time_buffer);

  auto* scratch = static_cast<uint8_t*>(zdsp_auto_allocator_data(&pass.automatic(), 1, 2));
  const size_t size = zdsp_mem_measurer_size(&pass.measurer(), 1, 2);
  ASSERT_NE(scratch, nullptr);
  std::memset(scratch, 0x5a, size);
  const std::vector<uint8_t> before(scratch, scratch + size);
  const std::vector<Filter> filters = {{0, 0, zdsp_test::randomSignal(96, 1)}, {1, 1, zdsp_test::randomSignal(40, 2)}};
  ASSERT_EQ(load(idle, filters), 0);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), scratch));
}

// A loader thread keeps loading and committing filters of varying length while the audio thread
// processes: every block must come out of one complete filter set. Each set is a gain g on both
// channels (tap 0, the rest zeros), so a block is exactly g times its input for one g of the set
// list, the same on both channels. Twenty runs, each on a fresh convolver whose first filter is
// committed just before the loader starts: the loader may take that commit back before the audio
// thread took it over, and then process reports that there is no filter (never a silent block);
// once a block has played, every block plays. In every other run the loader holds its first load
// open until the audio thread has made its first call, so that call meets the taken-back commit.
// Meant for the thread sanitizer too.
TEST(FdlConvolver, LoaderThreadLoadsWhileTheAudioThreadProcesses) {
  const int p = 64;
  const int max_taps = 4 * p;
  const int kGains = 8;
  auto gainOf = [](int n) { return 1.0f + 0.25f * static_cast<float>(n % kGains); };
  const int lengths[] = {1, p + 1, 3 * p - 7, max_taps};
  auto input = zdsp_test::randomSignal(2 * p, 9);
  int all_blocks = 0;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Heap heap;
    zdsp_fdl_convolver* fdl = build(heap, {1, 2 * p, max_taps, 2, 2, 4});
    zdsp_processor* processor = asProcessor(fdl);
    const zdsp_cell_loader_ops* loader = zdsp_cell_loader_of(processor);
    std::atomic<bool> stop{false};
    std::atomic<bool> first_load_open{false};
    std::atomic<bool> first_call_made{false};
    const bool hold_first_load = run % 2 == 1;
    auto loadSet = [&](int n) {
      std::vector<float> taps(lengths[n % 4], 0.0f);
      taps[0] = gainOf(n);
      // cells on both outputs and a cross cell of zeros, so every input and output is in use
      std::vector<float> zeros(taps.size(), 0.0f);
      if (loader->load_cell(processor, 0, 0, taps.data(), static_cast<int>(taps.size())) != 0) return false;
      if (n == 1 && hold_first_load) {
        first_load_open.store(true);
        while (!first_call_made.load() && !stop.load()) std::this_thread::yield();
      }
      if (loader->load_cell(processor, 1, 0, zeros.data(), static_cast<int>(zeros.size())) != 0) return false;
      if (loader->load_cell(processor, 1, 1, taps.data(), static_cast<int>(taps.size())) != 0) return false;
      return loader->load_commit(processor) == 0;
    };
    ASSERT_TRUE(loadSet(0));

    std::atomic<int> loads{0};
    std::atomic<bool> load_failed{false};
    std::thread loading([&] {
      for (int n = 1; !stop.load(); ++n) {
        if (!loadSet(n)) load_failed.store(true);
        loads.fetch_add(1);
        // now and then a second load right behind the first, before the audio thread took it
        if (n % 3 != 0) std::this_thread::yield();
      }
    });

    while (hold_first_load && !first_load_open.load()) std::this_thread::yield();
    Channels in(2, p), out(2, p);
    std::copy(input.begin(), input.begin() + p, in[0]);
    std::copy(input.begin() + p, input.end(), in[1]);
    int blocks = 0;
    int bad_blocks = 0;
    int failed_calls = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::milliseconds(100);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now > start + std::chrono::seconds(20)) break;
      if (now >= until && blocks >= 50 && loads.load() >= 50) break;
      out.fill(7.0f);
      const int status = zdsp_test::process(fdl, in, out, p);
      first_call_made.store(true);
      if (status != 0) {
        // only before the first block played, and only as "no filter"
        if (blocks > 0 || status != ZDSP_ERR_STATE) ++failed_calls;
        if (failed_calls > 0) break;
        continue;
      }
      ++blocks;
      const float g = out[0][0] / in[0][0];
      bool known = false;
      for (int k = 0; k < kGains; ++k) known = known || std::fabs(g - gainOf(k)) < 1e-3f;
      bool exact = known;
      for (int c = 0; c < 2 && exact; ++c) {
        for (int i = 0; i < p; ++i) exact = exact && std::fabs(out[c][i] - g * in[c][i]) < 1e-4f;
      }
      if (!exact) ++bad_blocks;
    }
    stop.store(true);
    loading.join();
    zdsp_test::takeLastError();
    EXPECT_FALSE(load_failed.load());
    EXPECT_EQ(failed_calls, 0);
    EXPECT_EQ(bad_blocks, 0) << "of " << blocks << " blocks";
    EXPECT_GE(blocks, 50);
    EXPECT_GE(loads.load(), 50);
    all_blocks += blocks;
  }
  EXPECT_GE(all_blocks, 1000);
}

TEST(FdlConvolver, FlushClearsHistoryButKeepsTheFilter) {
  Heap heap;
  zdsp_fdl_convolver* fdl = build(heap, {0, 64, 96, 1, 1, 1});
  std::vector<float> taps(96, 0.0f);
  taps[40] = 1.0f;  // a delay of 40: the second partition
  ASSERT_EQ(load(fdl, {{0, 0, taps}}), 0);
  Channels in(1, 32, 1.0f), out(1, 32);
  ASSERT_EQ(zdsp_test::process(fdl, in, out, 32), 0);
  ASSERT_EQ(zdsp_test::process(fdl, in, out, 32), 0);
  EXPECT_NEAR(out[0][31], 1.0f, 1e-6f);
  EXPECT_EQ(fdl->ops->flush(asProcessor(fdl)), 0);
  in.fill(0.0f);
  ASSERT_EQ(zdsp_test::process(fdl, in, out, 32), 0);
  for (int i = 0; i < 32; ++i) EXPECT_NEAR(out[0][i], 0.0f, 1e-6f);
}

TEST(FdlConvolver, ProcessingDoesNotAllocate) {
  Heap heap;
  zdsp_fdl_convolver* fdl = build(heap, {1, 256, 1024, 2, 2, 4});
  auto taps = zdsp_test::randomSignal(1024, 1);
  ASSERT_EQ(load(fdl, {{0, 0, taps}, {1, 0, taps}, {0, 1, taps}}), 0);
  Channels in(2, 128, 0.25f), out(2, 128);
  size_t count = zdsp_test::countAllocations([&] {
    for (int i = 0; i < 10; ++i) zdsp_test::process(fdl, in, out, 128);
  });
  EXPECT_EQ(count, 0u);
}

}  // namespace
