#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "processor_test_util.h"
#include "test_processors.h"
#include "zdsp/zdsp_coefficients.h"
#include "zdsp/zdsp_dual_rate_processor.h"
#include "zdsp/zdsp_filter_design.h"
#include "zdsp/zdsp_fir_convolver.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::DelayProcessor;
using zdsp_test::Heap;

// Impulse response of a few cookbook sections in double precision: a room-correction-like FIR
// with detail on both sides of the dual-rate split (about 1.1 kHz at 48 kHz).
std::vector<float> correctionFir(int length, int delay) {
  struct Biquad {
    double b0, b1, b2, a1, a2;
  };
  auto peak = [](double f0, double gain_db, double q) {
    const double a = std::pow(10.0, gain_db / 40), w = 2 * M_PI * f0 / 48000, alpha = std::sin(w) / (2 * q);
    const double a0 = 1 + alpha / a;
    return Biquad{(1 + alpha * a) / a0, -2 * std::cos(w) / a0, (1 - alpha * a) / a0, -2 * std::cos(w) / a0,
                  (1 - alpha / a) / a0};
  };
  std::vector<Biquad> sections = {peak(60, -6, 4), peak(400, 4, 2), peak(1200, -5, 1.5), peak(6000, 3, 1)};
  std::vector<double> x(length, 0.0);
  x[delay] = 0.8;
  for (const Biquad& s : sections) {
    double z1 = 0, z2 = 0;
    for (double& v : x) {
      const double y = s.b0 * v + z1;
      z1 = s.b1 * v - s.a1 * y + z2;
      z2 = s.b2 * v - s.a2 * y;
      v = y;
    }
  }
  return std::vector<float>(x.begin(), x.end());
}

std::complex<double> spectrum(const std::vector<float>& h, double f) {
  std::complex<double> sum = 0.0;
  const std::complex<double> step = std::polar(1.0, -2 * M_PI * f / 48000);
  std::complex<double> z = 1.0;
  for (float v : h) {
    sum += (double)v * z;
    z *= step;
  }
  return sum;
}

struct Convolver {
  zdsp_fir_convolver* conv = nullptr;
  Convolver(zdsp_allocator* a, const float* taps, int n, int frames) {
    zdsp_fir_convolver_config config{n, 1, 1, 1, frames};
    zdsp_fir_convolver_alloc(a, &conv, &config);
    EXPECT_EQ(zdsp_fir_convolver_init(conv, &config), 0);
    zdsp_processor* p = reinterpret_cast<zdsp_processor*>(conv);
    EXPECT_EQ(zdsp_cell_loader_of(p)->load_cell(p, 0, 0, taps, n), 0);
    EXPECT_EQ(zdsp_cell_loader_of(p)->load_commit(p), 0);
  }
};

void provide(zdsp_allocator*, zdsp_processor** p, void* user) { *p = static_cast<zdsp_processor*>(user); }

// A FIR split into its dual-rate form and run through the dual-rate processor reproduces the FIR,
// 2d later, within 0.1 dB over the audio band and with an error 50 dB below it in time.
TEST(FirToDrfir, DualRateFormReproducesTheFir) {
  for (int set : {2, 4}) {
    SCOPED_TRACE(set);
    const int n = 8192, n_lo = n / 16, n_hi = 1024, frames = 256;
    auto fir = correctionFir(n, 100);
    Heap heap;
    float* lo = nullptr;
    float* hi = nullptr;
    uint32_t start = 0;
    ASSERT_EQ(zdsp_fir_to_drfir(heap.get(), fir.data(), n, set, n_lo, n_hi, &lo, &hi, &start), 0);

    Convolver lo_conv(heap.get(), lo, n_lo, frames / 16);
    Convolver hi_conv(heap.get(), hi, n_hi, frames);
    const int32_t max_delay = 4096;
    zdsp_dual_rate_config config{set, 1, 1, frames, &max_delay, provide, hi_conv.conv, provide, lo_conv.conv};
    zdsp_dual_rate_processor* dr = nullptr;
    zdsp_dual_rate_alloc(heap.get(), &dr, &config);
    ASSERT_TRUE(heap.good());
    ASSERT_EQ(zdsp_dual_rate_init(dr, &config), 0);
    ASSERT_EQ(zdsp_dual_rate_set_hi_delay(dr, 0, (int)start), 0);

    const int d2 = zdsp_coefficients_delay(set);
    const int total = n + 2048;
    std::vector<float> in(total, 0.0f), out(total, 0.0f);
    in[0] = 1.0f;
    for (int b = 0; b < total; b += frames) {
      float* ip = in.data() + b;
      float* op = out.data() + b;
      ASSERT_EQ(zdsp_test::process(reinterpret_cast<zdsp_processor*>(dr), &ip, 1, &op, 1, frames), 0);
    }
    std::vector<float> expected(total, 0.0f);
    std::copy(fir.begin(), fir.end(), expected.begin() + d2);

    double err = 0, ref = 0;
    for (int k = 0; k < total; ++k) {
      err += std::pow((double)out[k] - expected[k], 2);
      ref += std::pow((double)expected[k], 2);
    }
    EXPECT_LT(10 * std::log10(err / ref), -50.0);
    for (double f = 20; f < 20000; f *= std::pow(2.0, 1.0 / 12)) {
      const double got = 20 * std::log10(std::abs(spectrum(out, f)));
      const double want = 20 * std::log10(std::abs(spectrum(expected, f)));
      EXPECT_NEAR(got, want, 0.1) << f << " Hz";
    }
  }
}

TEST(FirToDrfir, ReducedRatePart) {
  Heap heap;
  float* lo = nullptr;
  float* hi = nullptr;
  uint32_t start = 0;
  std::vector<float> impulse(4096, 0.0f);
  impulse[0] = 1.0f;
  for (int bad : {0, 1, 5, -1}) {
    EXPECT_EQ(zdsp_fir_to_drfir(heap.get(), impulse.data(), 4096, bad, 64, 32, &lo, &hi, &start), 3);
  }

  // A unit impulse: the anti-alias filter's centre tap first, its zero crossings after it.
  ASSERT_EQ(zdsp_fir_to_drfir(heap.get(), impulse.data(), 4096, 4, 64, 64, &lo, &hi, &start), 0);
  EXPECT_NEAR(lo[0], 1.0f, 0.02f);
  for (int k = 1; k < 64; ++k) EXPECT_NEAR(lo[k], 0.0f, 1e-6) << k;
  // The full-rate part is cut around the high-pass's peak, 2d after the impulse.
  EXPECT_LE(start, 318u);
  EXPECT_GT(start + 64, 318u);
  EXPECT_NEAR(hi[318 - start], 1.0f - 0.0f, 0.6f);

  // Only whole 256-tap blocks reach the reduced rate: 1000 taps give 768 / 16 = 48 samples, of
  // which 38 remain after the filter's delay; taps past 768 change nothing there.
  auto taps = zdsp_test::randomSignal(1000, 9);
  ASSERT_EQ(zdsp_fir_to_drfir(heap.get(), taps.data(), 1000, 4, 64, 32, &lo, &hi, &start), 0);
  std::vector<float> first(lo, lo + 64);
  EXPECT_NE(first[37], 0.0f);
  for (int k = 38; k < 64; ++k) EXPECT_EQ(first[k], 0.0f) << k;
  std::fill(taps.begin() + 768, taps.end(), 0.0f);
  ASSERT_EQ(zdsp_fir_to_drfir(heap.get(), taps.data(), 1000, 4, 64, 32, &lo, &hi, &start), 0);
  EXPECT_EQ(std::vector<float>(lo, lo + 64), first);
}

// An input shorter than one block has no reduced-rate part; with chain 3 the full-rate start is
// held at 52, and the cut past the input's end is zeros.
TEST(FirToDrfir, ShortInputAndChainThreeMinimumStart) {
  Heap heap;
  float* lo = nullptr;
  float* hi = nullptr;
  uint32_t start = 0;
  auto taps = zdsp_test::randomSignal(64, 4);
  ASSERT_EQ(zdsp_fir_to_drfir(heap.get(), taps.data(), 64, 3, 16, 32, &lo, &hi, &start), 0);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(lo[k], 0.0f);
  EXPECT_EQ(start, (uint32_t)(zdsp_coefficients_delay(3) - zdsp_coefficients_delay(4)));
  for (int k = 64 - 52; k < 32; ++k) EXPECT_EQ(hi[k], 0.0f) << k;

  auto longer = correctionFir(2048, 0);
  ASSERT_EQ(zdsp_fir_to_drfir(heap.get(), longer.data(), 2048, 3, 128, 32, &lo, &hi, &start), 0);
  EXPECT_GE(start, 52u);
  EXPECT_EQ(zdsp_fir_to_drfir(heap.get(), longer.data(), 2048, 3, 128, 0, &lo, &hi, &start), 3);
}

// A reduced-rate room correction that delays output k by d samples: each cell's cut holds the
// high-pass's peak at factor x d + 2d of the chain, and its delay is the cut's start less the
// processor's latency at the full rate.
TEST(SubSamplingDesign, CellsFollowTheCorrectionsDelay) {
  struct Row {
    int set, factor, delay, expected_taps;
  };
  for (Row r : {Row{0, 2, 40, 32}, Row{1, 4, 25, 64}}) {
    SCOPED_TRACE(r.set);
    Heap heap;
    DelayProcessor rc(r.delay, 0);
    float* taps[2] = {nullptr, nullptr};
    int delays[2] = {-1, -1};
    const int channels[2] = {1, 0};
    int used = -1;
    ASSERT_EQ(zdsp_sub_sampling_init_hp_filters(heap.get(), taps, delays, channels, 2, rc.get(), r.set, 0, 2, 2,
                                                256 * r.factor, &used),
              0);
    EXPECT_EQ(used, r.expected_taps);
    EXPECT_EQ(rc.last_frames, 256);
    const int peak_at = r.factor * r.delay + zdsp_coefficients_delay(r.set);
    for (int c = 0; c < 2; ++c) {
      int best = 0;
      for (int k = 1; k < used; ++k) {
        if (std::fabs(taps[c][k]) > std::fabs(taps[c][best])) best = k;
      }
      EXPECT_EQ(delays[c] + best, peak_at) << c;
      EXPECT_GT(taps[c][best], 0.4f);
    }

    // The processor's latency is taken off the delay; past the cut's start the delay is negative.
    DelayProcessor late(r.delay, 1000);
    // Every cell is still designed, those after a negative one too: the caller judges the delays.
    taps[0] = taps[1] = nullptr;
    ASSERT_EQ(zdsp_sub_sampling_init_hp_filters(heap.get(), taps, delays, nullptr, 2, late.get(), r.set, 16, 1, 2,
                                                256 * r.factor, nullptr),
              1);
    for (int c = 0; c < 2; ++c) {
      EXPECT_LT(delays[c], 0) << c;
      ASSERT_NE(taps[c], nullptr) << c;
    }
  }

  Heap heap;
  DelayProcessor rc;
  float* taps[1] = {nullptr};
  int delays[1] = {0};
  const int outside[1] = {2};
  EXPECT_EQ(zdsp_sub_sampling_init_hp_filters(heap.get(), taps, delays, nullptr, 1, rc.get(), 0, 0, 1, 1, 512, nullptr),
            3);
  EXPECT_EQ(rc.calls, 0);  // refused before anything is measured
  EXPECT_EQ(zdsp_sub_sampling_init_hp_filters(heap.get(), taps, delays, outside, 1, rc.get(), 0, 0, 1, 2, 512, nullptr),
            3);
  EXPECT_EQ(zdsp_sub_sampling_init_hp_filters(heap.get(), taps, delays, nullptr, 1, rc.get(), 5, 0, 1, 1, 512, nullptr),
            3);

  zdsp_test::EscapingProcessor escaping{&zdsp_test::kEscapingOps, 6};
  int used = 0;
  EXPECT_EQ(zdsp_sub_sampling_init_hp_filters(heap.get(), taps, delays, nullptr, 1,
                                              reinterpret_cast<zdsp_processor*>(&escaping), 0, 0, 1, 1, 512, &used),
            6);
  zdsp_test::takeLastError();
}

}  // namespace
