// The input EQ: shelf designs, gliding coefficient changes and the measured response of the
// stage inside an instance.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "zdsp_test_util.h"
#include "zhdsp_eq_processor.h"
#include "zhdsp_test_util.h"

namespace {

using zdsp_test::Channels;
using zdsp_test::Heap;

std::complex<double> response(const zdsp_iir_section& s, double frequency, double rate) {
  std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * frequency / rate);
  std::complex<double> z2 = z1 * z1;
  return (double(s.b0) + double(s.b1) * z1 + double(s.b2) * z2) / (1.0 + double(s.a1) * z1 + double(s.a2) * z2);
}

double db(double magnitude) { return 20.0 * std::log10(magnitude); }

TEST(InputEqShelves, HighShelfCornerAndSlopeFollowTheClampedGain) {
  struct Case {
    float gain;
    float corner;
    float slope;
  };
  const Case cases[] = {{0.0f, 13857.0f, 1.881f}, {4.0f, 6999.8f, 1.0998f}, {6.0f, 6999.8f, 1.0998f},
                        {-3.0f, 3999.2f, 0.211f}, {-5.0f, 3999.2f, 0.211f}, {2.0f, 10428.4f, 1.3f}};
  for (const Case& c : cases) {
    float corner = 0.0f, slope = 0.0f;
    zhdsp_eq_hi_shelf_shape(c.gain, &corner, &slope);
    EXPECT_NEAR(corner, c.corner, 0.1f) << c.gain;
    EXPECT_NEAR(slope, c.slope, 1e-3f) << c.gain;
  }
}

// Cookbook shelves are exact at the band edges: the low shelf has its gain at 0 Hz, the high
// shelf at half the rate, both 0 dB at the other end, whatever the clamping of the shape.
TEST(InputEqShelves, ShelvesReachTheirGainAtTheirEnd) {
  // The input EQ runs in the filter chain, at most at 48000 Hz.
  for (int rate : {32000, 44100, 48000}) {
    for (float gain : {-12.0f, -5.0f, -1.0f, 0.0f, 2.5f, 6.0f, 12.0f}) {
      zdsp_iir_section lo{}, hi{};
      zhdsp_eq_create_lo_shelf(gain, rate, &lo);
      zhdsp_eq_create_hi_shelf(gain, rate, &hi);
      // At 0 Hz a low corner leaves 1 + a1 + a2 tiny, so single-precision coefficients move it a little.
      EXPECT_NEAR(db(std::abs(response(lo, 0.0, rate))), gain, 0.02) << rate << " " << gain;
      EXPECT_NEAR(db(std::abs(response(lo, rate / 2.0, rate))), 0.0, 1e-3) << rate << " " << gain;
      EXPECT_NEAR(db(std::abs(response(hi, rate / 2.0, rate))), gain, 1e-3) << rate << " " << gain;
      EXPECT_NEAR(db(std::abs(response(hi, 0.0, rate))), 0.0, 1e-3) << rate << " " << gain;
      // The low shelf's corner: halfway in dB at 105 Hz.
      EXPECT_NEAR(db(std::abs(response(lo, 105.0, rate))), gain / 2.0, 0.05) << rate << " " << gain;
    }
  }
}

struct Eq {
  Heap heap;
  zhdsp_eq_processor* eq = nullptr;
  Eq(int channels, int bands, int block) {
    zhdsp_eq_processor_alloc(heap.get(), &eq, channels, bands, block);
    EXPECT_TRUE(heap.good());
    EXPECT_EQ(zhdsp_eq_processor_init(eq, channels, bands, block), 0);
  }
  void blocks(int count, int block) {
    Channels in(eq->num_channels, block, 0.1f), out(eq->num_channels, block);
    for (int i = 0; i < count; ++i) ASSERT_EQ(zdsp_test::process(eq, in, out, block), 0);
  }
  bool at(int channel, int band, const zdsp_iir_section& s) const {
    const zdsp_iir_section& c = eq->channels[channel].current[band];
    return c.a1 == s.a1 && c.a2 == s.a2 && c.b0 == s.b0 && c.b1 == s.b1 && c.b2 == s.b2;
  }
};

TEST(InputEqProcessor, RefusesSizesAndBandsOutOfRange) {
  Heap heap;
  zhdsp_eq_processor* eq = nullptr;
  zhdsp_eq_processor_alloc(heap.get(), &eq, 65, 2, 64);
  EXPECT_FALSE(heap.good());
  Eq ok(2, 2, 64);
  EXPECT_EQ(zhdsp_eq_processor_init(ok.eq, 2, 65, 64), 3);
  EXPECT_EQ(zhdsp_eq_processor_init(ok.eq, 3, 2, 64), 3);
  zdsp_iir_section s{0, 0, 1, 0, 0};
  EXPECT_EQ(zhdsp_eq_processor_set_band(ok.eq, 1, 0, 2, &s), 3);
  EXPECT_EQ(zhdsp_eq_processor_set_band(ok.eq, 1, 2, 0, &s), 3);
  EXPECT_EQ(zhdsp_eq_processor_set_band(ok.eq, 1, 0, 0, nullptr), 3);
  EXPECT_EQ(zhdsp_eq_processor_set_band(nullptr, 1, 0, 0, &s), 3);
}

// 64 sub-blocks of 16 frames: with blocks of 64 frames a glide lands on its target in the 16th
// block and not before, in equal steps; an unglided change lands in the next block.
TEST(InputEqProcessor, GlideReachesTheTargetAfterSixtyFourSubBlocks) {
  Eq e(2, 2, 64);
  zdsp_iir_section target;
  zhdsp_eq_create_lo_shelf(9.0f, 48000, &target);
  ASSERT_EQ(zhdsp_eq_processor_set_band(e.eq, 1, 1, 0, &target), 0);
  e.blocks(1, 64);
  const zdsp_iir_section& now = e.eq->channels[1].current[0];
  EXPECT_NEAR(now.b0, 1.0f + 4.0f * (target.b0 - 1.0f) / 64.0f, 1e-6f);
  e.blocks(14, 64);
  EXPECT_FALSE(e.at(1, 0, target));
  e.blocks(1, 64);
  EXPECT_TRUE(e.at(1, 0, target));
  EXPECT_EQ(e.eq->gliding, 0u);

  zdsp_iir_section other;
  zhdsp_eq_create_hi_shelf(-2.0f, 48000, &other);
  ASSERT_EQ(zhdsp_eq_processor_set_band(e.eq, 0, 0, 1, &other), 0);
  e.blocks(1, 64);
  EXPECT_TRUE(e.at(0, 1, other));
}

TEST(InputEqProcessor, NewChangeRestartsTheGlideFromWhereItIs) {
  Eq e(1, 2, 64);
  zdsp_iir_section first, second;
  zhdsp_eq_create_lo_shelf(12.0f, 48000, &first);
  zhdsp_eq_create_lo_shelf(-12.0f, 48000, &second);
  zhdsp_eq_processor_set_band(e.eq, 1, 0, 0, &first);
  e.blocks(8, 64);
  const zdsp_iir_section midway = e.eq->channels[0].current[0];
  EXPECT_NEAR(midway.b0, 1.0f + 0.5f * (first.b0 - 1.0f), 1e-5f);
  zhdsp_eq_processor_set_band(e.eq, 1, 0, 0, &second);
  e.blocks(1, 64);
  EXPECT_NEAR(e.eq->channels[0].current[0].b0, midway.b0 + 4.0f * (second.b0 - midway.b0) / 64.0f, 1e-5f);
  e.blocks(14, 64);
  EXPECT_FALSE(e.at(0, 0, second));
  e.blocks(1, 64);
  EXPECT_TRUE(e.at(0, 0, second));
}

TEST(InputEq, InstanceCallsAnswerForMissingStageAndRange) {
  zhdsp_config config = zhdsp_test::defaultConfig();
  zhdsp_test::Instance plain(config, 2, 2, 48000, 128);
  ASSERT_TRUE(plain.ok());
  zdsp_iir_section s{0, 0, 1, 0, 0};
  EXPECT_EQ(zhdsp_eq_set_coefficients(plain.get(), 0, 0, 1, &s), 5);
  EXPECT_EQ(zhdsp_eq_set_coefficients(nullptr, 0, 0, 1, &s), 3);
  config.input_eq_num_sos = 2;
  zhdsp_test::Instance eq(config, 2, 2, 48000, 128);
  ASSERT_TRUE(eq.ok());
  EXPECT_EQ(zhdsp_eq_set_coefficients(eq.get(), 0, 1, 1, &s), 0);
  EXPECT_EQ(zhdsp_eq_set_coefficients(eq.get(), 0, 2, 1, &s), 1);
  EXPECT_EQ(zhdsp_eq_set_coefficients(eq.get(), 2, 0, 1, &s), 1);
  EXPECT_EQ(zhdsp_eq_set_coefficients(eq.get(), 0, 0, 1, nullptr), 3);
  int count = -1;
  EXPECT_EQ(zhdsp_eq_get_num_sos(nullptr, &config, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(zhdsp_eq_get_num_sos(nullptr, &config, nullptr), 3);
}

// Sines through an instance with both shelves set and the stage enabled come out with the
// gain the two designed biquads give at their frequency.
TEST(InputEq, MeasuredResponseMatchesTheDesignedShelves) {
  const int rate = 48000, block = 128;
  zhdsp_config config = zhdsp_test::defaultConfig();
  config.input_eq_num_sos = 2;
  config.dsp_gain = 1.0f;
  zdsp_iir_section lo{}, hi{};
  zhdsp_eq_create_lo_shelf(6.0f, rate, &lo);
  zhdsp_eq_create_hi_shelf(-4.0f, rate, &hi);
  for (double frequency : {30.0, 100.0, 1000.0, 6000.0, 12000.0}) {
    zhdsp_test::Instance instance(config, 2, 2, rate, block);
    ASSERT_TRUE(instance.ok());
    ASSERT_EQ(zhdsp_eq_enable(instance.get(), 1), 0);
    for (int c = 0; c < 2; ++c) {
      ASSERT_EQ(zhdsp_eq_set_coefficients(instance.get(), c, 0, 1, &lo), 0);
      ASSERT_EQ(zhdsp_eq_set_coefficients(instance.get(), c, 1, 1, &hi), 0);
    }
    const double amplitude = 0.25;
    std::vector<float> tone =
        zhdsp_test::sine(static_cast<std::size_t>(rate) * 3 / 2 / block * block, frequency, rate, amplitude);
    auto out = instance.run({tone, tone}, block);
    const double expected = db(std::abs(response(lo, frequency, rate) * response(hi, frequency, rate)));
    const std::size_t from = out[0].size() - static_cast<std::size_t>(rate);
    for (int c = 0; c < 2; ++c) {
      EXPECT_NEAR(zhdsp_test::sineGainDb(out[c], from, frequency, rate, amplitude), expected, 0.1)
          << frequency << " Hz, channel " << c;
    }
  }
}

}  // namespace
