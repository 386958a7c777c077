/*
 * Checks the built-in resampling filters and the parametric biquad design by their frequency
 * response rather than by listing each coefficient. The table of filter sets is tested first, then
 * the single stage filters, then the low-pass and high-pass built from a whole set, which depend
 * on the delay and factor from the table. The biquad test evaluates each filter kind at
 * frequencies where the gain is known in closed form. The two magnitude helpers carry out all
 * response measurements, in double precision.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "processor_test_util.h"
#include "zdsp/zdsp_coefficients.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::Heap;

// Evaluates the filter's transfer function on the unit circle at f cycles per sample, so 0.5 is
// half the sample rate. At f = 0 it is the absolute sum of the taps.
double magnitude(const float* taps, int n, double f) {
  std::complex<double> sum = 0.0;
  for (int k = 0; k < n; ++k) sum += (double)taps[k] * std::polar(1.0, -2.0 * M_PI * f * k);
  return std::abs(sum);
}

// |H| of a biquad at frequency f (cycles per sample).
double biquadMagnitude(const zdsp_iir_section& s, double f) {
  std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f), z2 = z1 * z1;
  // The feedback terms enter the denominator with a plus sign, so a section that stored a1 and a2
  // negated would fail.
  return std::abs(((double)s.b0 + (double)s.b1 * z1 + (double)s.b2 * z2) /
                  (1.0 + (double)s.a1 * z1 + (double)s.a2 * z2));
}

// A set's factor is the product of its stage factors, 4 * 4 = 16. The delay covers the way down
// and back up: each stage adds twice its centre tap, scaled by the factors before it. For set 4
// that is 2 * 11 + 4 * 2 * 37 = 318.
TEST(Coefficients, ChainTableFactorsDelaysAndStages) {
  struct Row {
    int factor, delay;
    std::vector<std::pair<int, int>> stages;  // taps, factor
  };
  const Row rows[] = {{2, 38, {{40, 2}}},
                      {4, 90, {{16, 2}, {40, 2}}},
                      {16, 298, {{304, 16}}},
                      {16, 370, {{76, 4}, {76, 4}}},
                      {16, 318, {{24, 4}, {76, 4}}}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(zdsp_coefficients_factor(i), rows[i].factor);
    EXPECT_EQ(zdsp_coefficients_delay(i), rows[i].delay);
    const zdsp_coefficient_set* set = zdsp_coefficients_get(i);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->num_stages, (int)rows[i].stages.size());
    for (int s = 0; s < set->num_stages; ++s) {
      EXPECT_EQ(set->stages[s].num_taps, rows[i].stages[s].first);
      EXPECT_EQ(set->stages[s].factor, rows[i].stages[s].second);
    }
  }
  // An index outside the table gives no set but harmless numbers, factor 1 and delay 0.
  for (int bad : {-1, 5}) {
    EXPECT_EQ(zdsp_coefficients_get(bad), nullptr);
    EXPECT_EQ(zdsp_coefficients_factor(bad), 1);
    EXPECT_EQ(zdsp_coefficients_delay(bad), 0);
  }
}

// Each stage filter: odd symmetric design padded with zeros, the centre tap and sum of the table,
// and a real low-pass: flat well inside the low rate's band, at least 70 dB down where it would
// alias into the final stage's band.
TEST(Coefficients, StageFiltersAreLinearPhaseLowPasses) {
  struct Row {
    // nonzero is the length of the real design, odd so that it has a single centre tap; 39 real
    // taps have their centre at 19, and the 40th is padding.
    int set, stage, nonzero, centre_index;
    // The edges are in cycles per sample at the stage's input rate. For set 4 the final band ends
    // at 0.5 / 16, so its first stage, with factor 4, must stop from 0.25 - 0.03125 = 0.21875.
    double centre, sum, pass_edge, stop_edge;
  };
  const Row rows[] = {{0, 0, 39, 19, 0.534716, 1.408304, 0.1, 0.25},
                      {1, 0, 15, 7, 0.570739, 1.413366, 0.0625, 0.375},
                      {2, 0, 299, 149, 0.178982, 3.996989, 0.0125, 1.0 / 32},
                      {3, 0, 75, 37, 0.357846, 1.998467, 0.05, 0.125},
                      {4, 0, 23, 11, 0.418175, 1.999484, 0.0125, 0.21875}};
  for (const Row& r : rows) {
    const zdsp_coefficient_stage& st = zdsp_coefficients_get(r.set)->stages[r.stage];
    SCOPED_TRACE(st.num_taps);
    for (int k = r.nonzero; k < st.num_taps; ++k) EXPECT_EQ(st.taps[k], 0.0f);
    // Exact mirror symmetry is what makes the phase linear, so the taps are compared without
    // tolerance.
    for (int k = 0; k < r.nonzero; ++k) EXPECT_EQ(st.taps[k], st.taps[r.nonzero - 1 - k]);
    EXPECT_NEAR(st.taps[r.centre_index], r.centre, 1e-6);
    double sum = 0.0;
    for (int k = 0; k < st.num_taps; ++k) sum += st.taps[k];
    EXPECT_NEAR(sum, r.sum, 1e-5);
    for (double f = 0.0; f <= r.pass_edge; f += r.pass_edge / 8) {
      // The taps sum to about the square root of the factor, not 1, so the response is divided by
      // the sum before it is compared.
      EXPECT_NEAR(magnitude(st.taps, st.num_taps, f) / sum, 1.0, 0.02) << f;
    }
    for (double f = r.stop_edge; f <= 0.5; f += (0.5 - r.stop_edge) / 64) {
      EXPECT_LT(magnitude(st.taps, st.num_taps, f) / sum, std::pow(10.0, -70.0 / 20)) << f;
    }
  }
}

// The low-pass is the combined response of going down to the low rate and back, so it is 2 * delay
// + 1 taps long with its peak at the delay: 77 taps with the peak at 38 for set 0. The high-pass
// is a unit impulse at that peak minus the low-pass, so together they restore the delayed signal.
TEST(Coefficients, RoundTripLowPassAndComplementaryHighPass) {
  for (int index = 0; index < 5; ++index) {
    SCOPED_TRACE(index);
    // Owns the taps both create calls return, so they live for one pass of the loop.
    Heap heap;
    float* lp = nullptr;
    float* hp = nullptr;
    int lp_count = 0, hp_count = 0;
    ASSERT_EQ(zdsp_coefficients_create_lp_filter(heap.get(), &lp, &lp_count, index), 0);
    ASSERT_EQ(zdsp_coefficients_create_hp_filter_direct(heap.get(), &hp, &hp_count, index), 0);
    const int d2 = zdsp_coefficients_delay(index);
    ASSERT_EQ(lp_count, 2 * d2 + 1);
    ASSERT_EQ(hp_count, lp_count);
    if (index == 0) {
      EXPECT_EQ(lp_count, 77);
    }

    double lp_sum = 0.0, hp_sum = 0.0;
    int peak = 0;
    for (int k = 0; k < lp_count; ++k) {
      lp_sum += lp[k];
      hp_sum += hp[k];
      if (lp[k] > lp[peak]) peak = k;
    }
    EXPECT_NEAR(lp_sum, 1.0, 0.012);  // the stage sums are only about sqrt(factor)
    EXPECT_NEAR(hp_sum, 0.0, 0.012);
    EXPECT_EQ(peak, d2);  // centred on the round-trip delay
    for (int k = 0; k < lp_count; ++k) EXPECT_FLOAT_EQ(hp[k], (k == peak ? 1.0f : 0.0f) - lp[k]) << k;

    // The round trip passes the low band and stops what the low rate cannot carry.
    const double nyquist_low = 0.5 / zdsp_coefficients_factor(index);
    EXPECT_NEAR(magnitude(lp, lp_count, 0.2 * nyquist_low), 1.0, 0.01);
    EXPECT_LT(magnitude(lp, lp_count, 1.2 * nyquist_low), 1e-3);
    EXPECT_LT(magnitude(hp, hp_count, 0.2 * nyquist_low), 0.01);
    EXPECT_NEAR(magnitude(hp, hp_count, 0.45), 1.0, 1e-3);
  }
}

TEST(Coefficients, DesignRefusesBadArgumentsAndMeasuringAllocators) {
  Heap heap;
  float* out = nullptr;
  int count = 0;
  EXPECT_EQ(zdsp_coefficients_create_lp_filter(heap.get(), &out, &count, 5), 3);
  EXPECT_EQ(zdsp_coefficients_create_hp_filter_direct(heap.get(), &out, &count, -1), 3);
  EXPECT_EQ(zdsp_coefficients_create_lp_filter(heap.get(), nullptr, &count, 0), 3);
  EXPECT_EQ(zdsp_coefficients_create_hp_filter(heap.get(), &out, nullptr, 3), 3);

  // A measuring pass hands out the small safe space for every request: nothing to compute in.
  zdsp_mem_measurer measurer;
  zdsp_allocator* measuring = zdsp_mem_measurer_init(&measurer, 0);
  // Status 2 sets the failed request for memory apart from the bad arguments above, which give 3.
  EXPECT_EQ(zdsp_coefficients_create_lp_filter(measuring, &out, &count, 2), 2);
  zdsp_mem_measurer_done(&measurer, false);

  // The complementary high-pass puts its 1.0 on the first of equal largest taps.
  const float flat[] = {0.25f, 0.5f, 0.5f, 0.25f};
  ASSERT_EQ(zdsp_coefficients_create_hp_filter(heap.get(), &out, flat, 4), 0);
  // The tie is at indexes 1 and 2. Index 1 becomes 1 - 0.5 = 0.5, while index 2 is merely negated.
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{-0.25f, 0.5f, -0.5f, -0.25f}));
}

TEST(ParamIir, CookbookSections) {
  const float fs = 48000.0f;
  struct Row {
    int kind;
    float f0, gain, q;
    double at, expected;  // |H| at frequency `at` (cycles per sample)
  };
  // Gains are given in decibels of amplitude, so 6 dB is a factor of about 1.995.
  const double g6 = std::pow(10.0, 6.0 / 20);
  const Row rows[] = {
      {ZDSP_PARAM_IIR_LOW_PASS, 1000, 0, 0.7071f, 0.0, 1.0},
      {ZDSP_PARAM_IIR_LOW_PASS, 1000, 0, 0.7071f, 1000 / 48000.0, std::sqrt(0.5)},
      {ZDSP_PARAM_IIR_LOW_PASS, 1000, 6, 0.7071f, 0.0, g6},
      {ZDSP_PARAM_IIR_HIGH_PASS, 1000, 0, 0.7071f, 0.0, 0.0},
      {ZDSP_PARAM_IIR_HIGH_PASS, 1000, 0, 0.7071f, 0.5, 1.0},
      {ZDSP_PARAM_IIR_PEAK, 1000, 6, 2.0f, 1000 / 48000.0, g6},
      {ZDSP_PARAM_IIR_PEAK, 1000, 6, 2.0f, 0.0, 1.0},
      {ZDSP_PARAM_IIR_LOW_SHELF, 105, 6, 0.7071f, 0.0, g6},
      {ZDSP_PARAM_IIR_LOW_SHELF, 105, 6, 0.7071f, 0.5, 1.0},
      {ZDSP_PARAM_IIR_HIGH_SHELF, 4000, -6, 0.7071f, 0.0, 1.0},
      {ZDSP_PARAM_IIR_HIGH_SHELF, 4000, -6, 0.7071f, 0.5, 1.0 / g6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << " at " << r.at);
    zdsp_iir_section s{};
    // A design is only measured where theory fixes its value: at 0, at half the sample rate, or at
    // its own corner or centre frequency.
    zdsp_param_iir_set(r.kind, &s, fs, r.f0, r.gain, r.q);
    EXPECT_NEAR(biquadMagnitude(s, r.at), r.expected, 1e-3);
  }

  // A peak of 0 dB is a pass-through: numerator equals denominator.
  zdsp_iir_section s{};
  zdsp_param_iir_set(ZDSP_PARAM_IIR_PEAK, &s, fs, 1000, 0, 1.0f);
  EXPECT_FLOAT_EQ(s.b0, 1.0f);
  EXPECT_FLOAT_EQ(s.b1, s.a1);
  EXPECT_FLOAT_EQ(s.b2, s.a2);

  // Kinds outside the known range leave the section as it was, so its previous coefficients stay
  // in use.
  for (int kind : {0, 6, -1}) {
    zdsp_iir_section kept{1, 2, 3, 4, 5};
    zdsp_param_iir_set(kind, &kept, fs, 1000, 3, 1);
    EXPECT_EQ(kept.a1, 1);
    EXPECT_EQ(kept.b2, 5);
  }
}

}  // namespace
