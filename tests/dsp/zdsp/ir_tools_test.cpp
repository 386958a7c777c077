#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "processor_test_util.h"
#include "test_processors.h"
#include "zdsp/zdsp_fir.h"
#include "zdsp/zdsp_ir_tools.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::DelayProcessor;
using zdsp_test::Heap;

TEST(IrTools, DownAndUpSample) {
  std::vector<float> in = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<float> out(3, -1.0f);
  zdsp_down_sample(in.data(), out.data(), 10, 4);
  EXPECT_EQ(out, (std::vector<float>{0, 4, 8}));

  std::vector<float> buffer = {1, 2, 3, -7, -7, -7};
  zdsp_up_sample(buffer.data(), buffer.data(), 3, 2);  // in place
  EXPECT_EQ(buffer, (std::vector<float>{1, 0, 2, 0, 3, 0}));

  std::vector<float> untouched = {5, 5};
  zdsp_down_sample(in.data(), untouched.data(), 0, 2);
  zdsp_up_sample(in.data(), untouched.data(), -1, 2);
  EXPECT_EQ(untouched, (std::vector<float>{5, 5}));
}

TEST(IrTools, RunFilterInChunksMatchesOneCall) {
  Heap heap;
  zdsp_fir_coefficients* c = nullptr;
  zdsp_fir_filter* f = nullptr;
  const std::vector<float> taps = {0.5f, 0.25f, -0.125f};
  zdsp_fir_coefficients_alloc(heap.get(), &c, 3);
  zdsp_fir_filter_alloc(heap.get(), &f, 3, 64, 0);
  ASSERT_EQ(zdsp_fir_coefficients_init(c, taps.data(), 3), 0);
  ASSERT_EQ(zdsp_fir_filter_init(f, c, 64, nullptr), 0);
  auto x = zdsp_test::randomSignal(1000, 3);
  std::vector<float> y(1000);
  ASSERT_EQ(zdsp_run_filter((zdsp_filter*)f, x.data(), y.data(), 1000, 7), 0);
  auto ref = zdsp_test::convolve(x, taps, 1000);
  EXPECT_LT(zdsp_test::relativeError(y, ref), 1e-6);
  EXPECT_EQ(zdsp_run_filter((zdsp_filter*)f, x.data(), y.data(), 0, 0), 0);

  // Rate changers: the output is the contiguous lower- or higher-rate signal, whatever the chunks.
  std::vector<float> h(32);
  for (int k = 0; k < 32; ++k) h[k] = 1.0f / (1.0f + k);
  zdsp_fir_decimate_coefficients* dc = nullptr;
  zdsp_fir_decimator* dec = nullptr;
  zdsp_fir_interpolator* inter = nullptr;
  zdsp_fir_decimate_coefficients_alloc(heap.get(), &dc, 32);
  zdsp_fir_decimate_alloc(heap.get(), &dec, 32, 16, 64);
  zdsp_fir_interpolate_alloc(heap.get(), &inter, 32, 16, 64);
  ASSERT_EQ(zdsp_fir_decimate_coefficients_init(dc, h.data(), 32, 16), 0);
  ASSERT_EQ(zdsp_fir_decimate_init(dec, dc, 64), 0);
  ASSERT_EQ(zdsp_fir_interpolate_init(inter, dc, 64), 0);
  std::vector<float> low(64, -1.0f), high(1024, -1.0f);
  ASSERT_EQ(zdsp_run_filter((zdsp_filter*)dec, x.data(), low.data(), 992, 64), 0);
  auto full = zdsp_test::convolve(x, h, 1024);
  for (int k = 0; k < 992 / 16; ++k) EXPECT_NEAR(low[k], full[16 * k], 1e-5) << k;
  EXPECT_EQ(low[63], -1.0f);  // nothing past the decimated count
  ASSERT_EQ(zdsp_run_filter((zdsp_filter*)inter, low.data(), high.data(), 64, 5), 0);
  std::vector<float> stuffed(1024, 0.0f);
  for (int k = 0; k < 64; ++k) stuffed[16 * k] = low[k];
  auto up = zdsp_test::convolve(stuffed, h, 1024);
  EXPECT_LT(zdsp_test::relativeError(high, up), 1e-5);
  EXPECT_EQ(zdsp_run_filter((zdsp_filter*)f, x.data(), y.data(), 10, 0), 3);
}

TEST(IrTools, EstimateLatencyOfADelay) {
  Heap heap;
  DelayProcessor delay(64);
  int latency = -1;
  ASSERT_EQ(zdsp_filter_estimate_latency(heap.get(), &latency, delay.get(), 48000, 256), 0);
  EXPECT_EQ(latency, 64);
  EXPECT_EQ(delay.calls, 4608 / 256);  // 4800 samples truncated to whole blocks

  EXPECT_EQ(zdsp_filter_estimate_latency(heap.get(), nullptr, delay.get(), 48000, 256), 3);
  EXPECT_EQ(zdsp_filter_estimate_latency(heap.get(), &latency, nullptr, 48000, 256), 3);

  zdsp_test::EscapingProcessor escaping{&zdsp_test::kEscapingOps, 6};
  EXPECT_EQ(
      zdsp_filter_estimate_latency(heap.get(), &latency, reinterpret_cast<zdsp_processor*>(&escaping), 48000, 256), 6);
  zdsp_test::takeLastError();
}

// An impulse at low-rate index p comes back as an impulse at factor x p: the band is kept and the
// high band continues the same delay. An odd peak is worked one sample earlier and moved back.
TEST(IrTools, FilterUpSampleKeepsTheDelay) {
  struct Row {
    int peak, factor, count;
  };
  for (Row r : {Row{0, 2, 100}, Row{10, 2, 100}, Row{11, 2, 100}, Row{7, 4, 50}, Row{3, 1, 40}}) {
    SCOPED_TRACE(testing::Message() << "peak " << r.peak << " factor " << r.factor);
    Heap heap;
    std::vector<float> in(r.count, 0.0f);
    in[r.peak] = 1.0f;
    float* out = nullptr;
    int length = 0;
    ASSERT_EQ(zdsp_filter_up_sample(heap.get(), &out, &length, in.data(), r.count, r.factor), 0);
    EXPECT_EQ(length, r.factor * r.count);
    const int expected = r.factor * r.peak;
    for (int k = 0; k < r.factor * 32768; ++k) {
      ASSERT_NEAR(out[k], k == expected ? 1.0f : 0.0f, 1e-4) << k;
    }
    if (r.peak % 2 == 1) {
      for (int k = 0; k < r.factor; ++k) EXPECT_EQ(out[k], 0.0f);
    }
  }

  Heap heap;
  float one = 1.0f;
  float* out = nullptr;
  int length = 0;
  EXPECT_EQ(zdsp_filter_up_sample(heap.get(), &out, &length, &one, 1, 0), 3);
  EXPECT_EQ(zdsp_filter_up_sample(heap.get(), &out, &length, nullptr, 1, 2), 3);
  EXPECT_EQ(zdsp_filter_up_sample(heap.get(), nullptr, &length, &one, 1, 2), 3);
}

// A smooth response keeps its band, and the added high band is a unit-gain half-band high-pass
// at the peak's delay (peak 52, so 104 at the high rate), which is 0.5 at its centre and 0 at every
// other even offset: the even high-rate samples are the original's, halved (the gain is kept).
TEST(IrTools, FilterUpSampleOfASmoothResponse) {
  Heap heap;
  std::vector<float> in(256, 0.0f);
  for (int k = 0; k < 64; ++k) in[k + 20] = 0.5f * (1.0f - std::cos(2.0f * (float)M_PI * k / 64.0f)) / 32.0f;
  float* out = nullptr;
  int length = 0;
  ASSERT_EQ(zdsp_filter_up_sample(heap.get(), &out, &length, in.data(), 256, 2), 0);
  for (int k = 0; k < 256; ++k) EXPECT_NEAR(out[2 * k], in[k] / 2.0f + (k == 52 ? 0.5f : 0.0f), 2e-4) << k;
}

TEST(IrTools, CutoutWindowStartAndClipping) {
  Heap heap;
  float* taps = nullptr;
  int start = -1;

  // All ones: the running sum first peaks at 31, start clamps to 0 and the cut is the window.
  std::vector<float> ones(64, 1.0f);
  ASSERT_EQ(zdsp_get_cutout(heap.get(), &taps, &start, 32, ones.data(), 64, 0), 0);
  EXPECT_EQ(start, 0);
  std::vector<float> window(taps, taps + 32);
  EXPECT_EQ(window[0], 0.0f);
  EXPECT_FLOAT_EQ(window[1], 0.5f);
  for (int k = 2; k < 30; ++k) EXPECT_EQ(window[k], 1.0f) << k;
  EXPECT_FLOAT_EQ(window[30], 0.5f);
  EXPECT_EQ(window[31], 0.0f);

  // Peak at 10 with 32 taps: 10 - 32 is below the minimum start 0.
  std::vector<float> impulse(200, 0.0f);
  impulse[10] = 1.0f;
  ASSERT_EQ(zdsp_get_cutout(heap.get(), &taps, &start, 32, impulse.data(), 200, 0), 0);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(taps[10], 1.0f);

  // A late energy peak sets the start; a minimum start above it wins.
  std::vector<float> late(300, 0.0f);
  for (int k = 150; k < 170; ++k) late[k] = 1.0f;
  ASSERT_EQ(zdsp_get_cutout(heap.get(), &taps, &start, 32, late.data(), 300, 0), 0);
  EXPECT_EQ(start, 169 - 32);
  ASSERT_EQ(zdsp_get_cutout(heap.get(), &taps, &start, 32, late.data(), 300, 160), 0);
  EXPECT_EQ(start, 160);

  // A cut reaching past the end of the input reads nothing there: zeros instead.
  ASSERT_EQ(zdsp_get_cutout(heap.get(), &taps, &start, 32, late.data(), 300, 290), 0);
  EXPECT_EQ(start, 290);
  for (int k = 10; k < 32; ++k) EXPECT_EQ(taps[k], 0.0f) << k;
  ASSERT_EQ(zdsp_get_cutout(heap.get(), &taps, &start, 16, late.data(), 300, 1000), 0);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(taps[k], 0.0f);

  // One tap: the window is the single value 0.
  ASSERT_EQ(zdsp_get_cutout(heap.get(), &taps, &start, 1, late.data(), 300, 0), 0);
  EXPECT_EQ(taps[0], 0.0f);

  EXPECT_EQ(zdsp_get_cutout(heap.get(), &taps, &start, 0, late.data(), 300, 0), 3);
  EXPECT_EQ(zdsp_get_cutout(heap.get(), &taps, &start, 8, nullptr, 300, 0), 3);
  EXPECT_EQ(zdsp_get_cutout(heap.get(), &taps, &start, 8, late.data(), 0, 0), 3);
}

}  // namespace
