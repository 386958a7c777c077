#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "processor_test_util.h"
#include "test_processors.h"
#include "zdsp/zdsp_coefficients.h"
#include "zdsp/zdsp_dual_rate_processor.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::Channels;
using zdsp_test::DelayProcessor;
using zdsp_test::Heap;
using zdsp_test::provideProcessor;
using zdsp_test::TwoPass;

struct DualRate {
  TwoPass pass;
  zdsp_dual_rate_processor* dr = nullptr;
  zdsp_dual_rate_config config{};
  std::vector<int32_t> delays;

  DualRate(int set, int inputs, int outputs, int frames, DelayProcessor* hi, DelayProcessor* lo,
           std::vector<int32_t> hi_delays = {}) {
    delays = std::move(hi_delays);
    config = {set, inputs, outputs, frames, delays.empty() ? nullptr : delays.data(), nullptr, hi, nullptr, lo};
    if (hi) config.hi_alloc = provideProcessor;
    if (lo) config.lo_alloc = provideProcessor;
    EXPECT_TRUE(pass.build([&](zdsp_allocator* a) { zdsp_dual_rate_alloc(a, &dr, &config); })) << pass.error();
    EXPECT_EQ(zdsp_dual_rate_init(dr, &config), 0);
  }
  zdsp_processor* p() { return reinterpret_cast<zdsp_processor*>(dr); }
};

// Runs `blocks` blocks of a stream through the processor (one channel per input), returns the
// outputs' streams and counts the allocations made while processing.
std::vector<std::vector<float>> runStream(zdsp_processor* p, const std::vector<std::vector<float>>& in, int outputs,
                                          int frames, int mode = ZDSP_MODE_WRITE, float prefill = 0.0f,
                                          size_t* allocations = nullptr) {
  const int inputs = (int)in.size();
  const int blocks = (int)in[0].size() / frames;
  std::vector<std::vector<float>> out(outputs, std::vector<float>(in[0].size(), prefill));
  std::vector<float*> ip(inputs), op(outputs);
  size_t allocs = 0;
  for (int b = 0; b < blocks; ++b) {
    for (int c = 0; c < inputs; ++c) ip[c] = const_cast<float*>(in[c].data()) + b * frames;
    for (int c = 0; c < outputs; ++c) op[c] = out[c].data() + b * frames;
    testsupport::AllocationCounter counter;
    EXPECT_EQ(zdsp_test::process(p, ip.data(), inputs, op.data(), outputs, frames, mode), 0);
    allocs += counter.stop();
  }
  if (allocations) *allocations = allocs;
  return out;
}

std::vector<float> roundTrip(int set) {
  static Heap heap;
  float* lp = nullptr;
  int count = 0;
  EXPECT_EQ(zdsp_coefficients_create_lp_filter(heap.get(), &lp, &count, set), 0);
  return std::vector<float>(lp, lp + count);
}

// Pass-through inner processors with the high-rate branch delayed by the round trip: an impulse
// comes out as itself 2d later plus the chain's round-trip low-pass, for every chain, and the
// latency is 2d. Nothing is allocated while processing.
TEST(DualRate, PassThroughGivesDelayAndRoundTrip) {
  for (int set = 0; set < 5; ++set) {
    SCOPED_TRACE(set);
    const int d2 = zdsp_coefficients_delay(set);
    DelayProcessor hi, lo;
    DualRate dr(set, 1, 1, 256, &hi, &lo, {d2});
    EXPECT_EQ(zdsp_processor_get_id(dr.p()), ZDSP_ID_DUAL_RATE_PROCESSOR);
    EXPECT_EQ(zdsp_processor_get_latency(dr.p()), d2);
    std::vector<std::vector<float>> in(1, std::vector<float>(256 * 4, 0.0f));
    in[0][0] = 1.0f;
    size_t allocations = 1;
    auto out = runStream(dr.p(), in, 1, 256, ZDSP_MODE_WRITE, 0.0f, &allocations);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(lo.last_frames, 256 / zdsp_coefficients_factor(set));
    auto lp = roundTrip(set);
    for (size_t n = 0; n < out[0].size(); ++n) {
      float expected = (n == (size_t)d2 ? 1.0f : 0.0f) + (n < lp.size() ? lp[n] : 0.0f);
      ASSERT_NEAR(out[0][n], expected, 1e-5) << n;
    }
  }
}

// Two channels stay apart, the modes behave, and the branches can be missing.
TEST(DualRate, ChannelsModesAndMissingBranches) {
  const int set = 4, d2 = 318, frames = 64;
  auto x0 = zdsp_test::randomSignal(frames * 16, 1), x1 = zdsp_test::randomSignal(frames * 16, 2);
  DelayProcessor hi, lo;
  DualRate both(set, 2, 2, frames, &hi, &lo, {d2, d2});
  auto written = runStream(both.p(), {x0, x1}, 2, frames);

  // Channel 1 alone through a fresh processor gives the same as channel 1 of the pair.
  DelayProcessor hi1, lo1;
  DualRate single(set, 1, 1, frames, &hi1, &lo1, {d2});
  auto alone = runStream(single.p(), {x1}, 1, frames);
  EXPECT_LT(zdsp_test::relativeError(written[1], alone[0]), 1e-6);

  // Mode add: both branches on top of what the outputs held.
  zdsp_processor_flush(both.p());
  auto added = runStream(both.p(), {x0, x1}, 2, frames, ZDSP_MODE_ADD, 1.0f);
  for (size_t n = 0; n < added[0].size(); ++n) ASSERT_NEAR(added[0][n], written[0][n] + 1.0f, 1e-5) << n;

  // No low-rate branch: the high-rate processor behind the delay lines.
  DelayProcessor hi_only;
  DualRate high(set, 1, 1, frames, &hi_only, nullptr, {100});
  auto delayed = runStream(high.p(), {x0}, 1, frames);
  for (size_t n = 0; n < delayed[0].size(); ++n) ASSERT_EQ(delayed[0][n], n < 100 ? 0.0f : x0[n - 100]) << n;
  EXPECT_EQ(zdsp_processor_get_latency(high.p()), d2);  // the chain's delay is reported regardless

  // No high-rate branch: a write call writes the low band, whatever the outputs held.
  DelayProcessor lo_only;
  DualRate low(set, 1, 1, frames, nullptr, &lo_only);
  std::vector<std::vector<float>> impulse(1, std::vector<float>(frames * 16, 0.0f));
  impulse[0][0] = 1.0f;
  auto low_band = runStream(low.p(), impulse, 1, frames, ZDSP_MODE_WRITE, 7.0f);
  auto lp = roundTrip(set);
  for (size_t n = 0; n < low_band[0].size(); ++n) {
    ASSERT_NEAR(low_band[0][n], n < lp.size() ? lp[n] : 0.0f, 1e-5) << n;
  }
}

TEST(DualRate, LatencyAndHiDelays) {
  DelayProcessor hi(0, 10), lo(0, 5);
  DualRate dr(4, 3, 2, 256, &hi, &lo, {400, 400, 50});
  EXPECT_EQ(zdsp_processor_get_latency(dr.p()), 5 * 16 + 318);
  hi.latency = 200;
  EXPECT_EQ(zdsp_processor_get_latency(dr.p()), 200 + 318);

  EXPECT_EQ(zdsp_dual_rate_set_hi_delay(dr.dr, 2, 50), 0);  // the last input, at its maximum
  EXPECT_EQ(zdsp_dual_rate_set_hi_delay(dr.dr, 2, 51), 3);
  EXPECT_EQ(zdsp_dual_rate_set_hi_delay(dr.dr, 3, 0), 3);
  EXPECT_EQ(zdsp_dual_rate_set_hi_delay(dr.dr, -1, 0), 3);
  EXPECT_EQ(zdsp_dual_rate_set_hi_delay(dr.dr, 0, -1), 3);
  EXPECT_EQ(zdsp_dual_rate_set_hi_delay(nullptr, 0, 0), 3);

  DualRate no_lines(4, 1, 1, 256, &hi, &lo);
  EXPECT_EQ(zdsp_dual_rate_set_hi_delay(no_lines.dr, 0, 0), 3);

  // A delay set between calls takes effect on the next block.
  DelayProcessor hi2;
  DualRate high(0, 1, 1, 32, &hi2, nullptr, {64});
  ASSERT_EQ(zdsp_dual_rate_set_hi_delay(high.dr, 0, 3), 0);
  std::vector<std::vector<float>> impulse(1, std::vector<float>(64, 0.0f));
  impulse[0][0] = 1.0f;
  auto out = runStream(high.p(), impulse, 1, 32);
  EXPECT_EQ(out[0][3], 1.0f);
}

TEST(DualRate, RefusesMisalignedBlocksAndBadConfigurations) {
  DelayProcessor hi, lo;
  zdsp_test::takeLastError();
  {
    Heap heap;
    zdsp_dual_rate_processor* dr = nullptr;
    zdsp_dual_rate_config config{4, 1, 1, 200, nullptr, provideProcessor, &hi, provideProcessor, &lo};
    zdsp_dual_rate_alloc(heap.get(), &dr, &config);
    EXPECT_FALSE(heap.good());
    EXPECT_EQ(dr, nullptr);
    EXPECT_EQ(zdsp_test::takeLastError(), "DR: Block 200 size not aligned");
  }
  for (zdsp_dual_rate_config config :
       {zdsp_dual_rate_config{5, 1, 1, 256, nullptr, nullptr, nullptr, nullptr, nullptr},
        zdsp_dual_rate_config{0, 0, 1, 256, nullptr, nullptr, nullptr, nullptr, nullptr},
        zdsp_dual_rate_config{0, 1, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr}}) {
    Heap heap;
    zdsp_dual_rate_processor* dr = nullptr;
    zdsp_dual_rate_alloc(heap.get(), &dr, &config);
    EXPECT_FALSE(heap.good());
    zdsp_test::takeLastError();
  }

  DualRate dr(4, 1, 1, 256, &hi, &lo, {318});
  zdsp_dual_rate_config other = dr.config;
  other.frames = 512;
  EXPECT_EQ(zdsp_dual_rate_init(dr.dr, &other), 3);
  other = dr.config;
  other.hi_delays = nullptr;
  EXPECT_EQ(zdsp_dual_rate_init(dr.dr, &other), 3);

  // Frames that are not whole low-rate samples, or more than the block, escape with 6.
  Channels in(1, 512), out(1, 512);
  EXPECT_EQ(zdsp_test::process(dr.dr, in, out, 8), 6);
  EXPECT_EQ(zdsp_test::process(dr.dr, in, out, 512), 6);
  EXPECT_EQ(zdsp_test::process(dr.dr, in, out, 128), 0);
  zdsp_test::takeLastError();
}

}  // namespace
