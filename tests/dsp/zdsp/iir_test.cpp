/*
 * Checks the zdsp recursive filters, the cascade and the parallel form, against a double-precision
 * biquad. The filters add a tiny offset to their input that changes sign from call to call, so
 * withOffset has to be given the same call size as the filter before biquad computes the expected
 * output. The cascade passes the signal through its sections in turn, while the parallel form
 * gives each section the same input and sums the results. Further tests cover gain handling,
 * output modes, flushing, updates of single sections and refused arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/AllocationCounter.h"
#include "zdsp/zdsp.h"
#include "zdsp/zdsp_iir.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::randomSignal;
using zdsp_test::TwoPass;

// A stable section from a pole pair at radius r, angle w.
zdsp_iir_section stableSection(double r, double w, float b0, float b1, float b2) {
  // The denominator is 1 + a1 z^-1 + a2 z^-2 with a1 = -2r cos w and a2 = r * r, stable for r
  // below 1. For r = 0.5 and w = 0 this gives a1 = -1 and a2 = 0.25.
  return {(float)(-2.0 * r * std::cos(w)), (float)(r * r), b0, b1, b2};
}

// The input as the filters see it: every sample of call c offset by +1e-20 or -1e-20.
std::vector<double> withOffset(const std::vector<float>& x, int block) {
  std::vector<double> v(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // The sign follows the call number: with a block of 7, samples 0 to 6 get the positive offset
    // and 7 to 13 the negative one.
    float d = ((i / (size_t)block) % 2 == 0) ? 1e-20f : -1e-20f;
    // Added in float before widening, as the offset then disappears next to samples of ordinary
    // size and survives only on near silence.
    v[i] = (double)(x[i] + d);
  }
  return v;
}

// Direct form I in double precision for one section.
std::vector<double> biquad(const std::vector<double>& x, double a1, double a2, double b0, double b1, double b2) {
  // The feedback terms are subtracted, so a1 and a2 carry the signs of the denominator. Starting
  // from zero history matches a newly initialised filter.
  std::vector<double> y(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    y[i] = b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    // The older value has to be moved first; otherwise x2 would receive the new sample.
    x2 = x1;
    x1 = x[i];
    y2 = y1;
    y1 = y[i];
  }
  return y;
}

// Reserves room for max_sections but initialises only count of them, so tests can leave spare
// room. A null sections pointer is accepted and gives pass-through sections.
struct Cascade {
  TwoPass pass;
  zdsp_iir_coefficients* coefficients = nullptr;
  zdsp_iir_filter* filter = nullptr;
  Cascade(const zdsp_iir_section* sections, int count, int max_sections) {
    EXPECT_TRUE(pass.build([&](zdsp_allocator* a) {
      zdsp_iir_coefficients_alloc(a, &coefficients, max_sections);
      zdsp_iir_filter_alloc(a, &filter, max_sections);
    })) << pass.error();
    EXPECT_EQ(zdsp_iir_coefficients_init(coefficients, sections, count), 0);
    EXPECT_EQ(zdsp_iir_filter_init(filter, coefficients), 0);
  }
  zdsp_filter* f() { return reinterpret_cast<zdsp_filter*>(filter); }
};

TEST(ZdspIirFilter, CascadeMatchesTheProductOfItsSections) {
  const std::vector<zdsp_iir_section> all = {
      stableSection(0.9, 0.3, 0.5f, -0.2f, 0.1f), stableSection(0.7, 1.2, 2.0f, 1.0f, 0.5f),
      stableSection(0.95, 2.5, -0.3f, 0.6f, -0.3f), stableSection(0.5, 0.0, 1.0f, 0.0f, 0.0f)};
  const auto x = randomSignal(512, 1);
  for (int count = 1; count <= 4; ++count) {
    for (int block : {1, 7, 64}) {
      // Built anew for each combination, so the history is empty and the offset starts positive,
      // as withOffset assumes.
      Cascade c(all.data(), count, 4);
      std::vector<float> y(x.size());
      size_t allocations = 0;
      for (size_t i = 0; i < x.size(); i += (size_t)block) {
        // 512 samples in blocks of 7 make 73 full calls and a last one of a single frame.
        int frames = (int)std::min<size_t>((size_t)block, x.size() - i);
        testsupport::AllocationCounter counter;
        zdsp_filter_process(c.f(), nullptr, x.data() + i, y.data() + i, frames, ZDSP_MODE_WRITE);
        allocations += counter.stop();
      }
      EXPECT_EQ(allocations, 0u);
      // The offset enters once, ahead of the first section; each biquad then takes the previous
      // one's output.
      std::vector<double> expected = withOffset(x, block);
      for (int k = 0; k < count; ++k)
        expected = biquad(expected, all[k].a1, all[k].a2, all[k].b0, all[k].b1, all[k].b2);
      // The tolerance has an absolute and a relative part, as the filter works in float: an
      // expected value of 3 may be off by 8e-4.
      for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(y[i], expected[i], 2e-4 * (1.0 + std::fabs(expected[i])))
            << "sections " << count << " block " << block << " sample " << i;
    }
  }
}

TEST(ZdspIirFilter, NullSectionsPassTheInputPlusTheOffset) {
  Cascade c(nullptr, 3, 3);
  const auto x = randomSignal(16, 2);
  std::vector<float> y(16);
  zdsp_filter_process(c.f(), nullptr, x.data(), y.data(), 16, ZDSP_MODE_WRITE);
  // On the first call the offset is positive, and with unit gain nothing else changes the sample,
  // so exact equality holds.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(y[i], x[i] + 1e-20f);
  EXPECT_EQ(c.coefficients->total_gain, 1.0f);
  EXPECT_EQ(zdsp_filter_get_id(c.f()), ZDSP_ID_IIR_FILTER);
}

TEST(ZdspIirFilter, ZeroB0SilencesTheCascade) {
  // Numerators are stored as ratios to b0, with the b0 values multiplied into total_gain. A b0 of
  // 0 leaves no ratio to form, so both are stored as 0 and the total gain of 0 silences the whole
  // cascade, whatever b1 and b2 were.
  const zdsp_iir_section s[2] = {stableSection(0.5, 1.0, 1.0f, 0.5f, 0.2f), {0.1f, 0.2f, 0.0f, 3.0f, 4.0f}};
  Cascade c(s, 2, 2);
  EXPECT_EQ(c.coefficients->sections[1].b1_over_b0, 0.0f);
  EXPECT_EQ(c.coefficients->sections[1].b2_over_b0, 0.0f);
  EXPECT_EQ(c.coefficients->total_gain, 0.0f);
  const auto x = randomSignal(32, 3);
  std::vector<float> y(32, 5.0f);
  zdsp_filter_process(c.f(), nullptr, x.data(), y.data(), 32, ZDSP_MODE_WRITE);
  for (float v : y) EXPECT_EQ(v, 0.0f);
}

TEST(ZdspIirFilter, OffsetAlternatesSignOnSilence) {
  // Neither section has memory and the gains multiply to 0.5, so the output is just half the
  // offset and its sign can be read directly.
  const zdsp_iir_section s[2] = {{0.0f, 0.0f, 0.5f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f, 0.0f}};
  Cascade c(s, 2, 2);
  std::vector<float> silence(8, 0.0f), first(8), second(8);
  zdsp_filter_process(c.f(), nullptr, silence.data(), first.data(), 8, ZDSP_MODE_WRITE);
  zdsp_filter_process(c.f(), nullptr, silence.data(), second.data(), 8, ZDSP_MODE_WRITE);
  for (int i = 0; i < 8; ++i) {
    EXPECT_GT(first[i], 0.0f);
    EXPECT_EQ(second[i], -first[i]);
    EXPECT_LT(std::fabs(first[i]), 1e-18f);
  }

  // A resonant section fed silence stays at the offset's scale and never turns denormal.
  const zdsp_iir_section ringing = stableSection(0.999, 0.01, 1.0f, 0.0f, 0.0f);
  Cascade r(&ringing, 1, 1);
  std::vector<float> out(4096);
  for (int call = 0; call < 64; ++call) {
    zdsp_filter_process(r.f(), nullptr, silence.data(), out.data(), 8, ZDSP_MODE_WRITE);
    for (int i = 0; i < 8; ++i) {
      EXPECT_NE(std::fpclassify(out[i]), FP_SUBNORMAL);
      EXPECT_LT(std::fabs(out[i]), 1e-15f);
    }
  }
}

TEST(ZdspIirFilter, AddModeAddsAndNoOutputModeStillAdvancesTheState) {
  const zdsp_iir_section s = stableSection(0.8, 0.7, 0.7f, 0.1f, -0.2f);
  const auto x = randomSignal(48, 4);
  Cascade reference(&s, 1, 1), c(&s, 1, 1);
  std::vector<float> expected(48), out(48, 0.25f), ignored(16, 9.0f);
  for (int i = 0; i < 48; i += 16)
    zdsp_filter_process(reference.f(), nullptr, x.data() + i, expected.data() + i, 16, ZDSP_MODE_WRITE);
  // Unlike the FIR filters, this one consumes the input even when it writes nothing. The next
  // block only matches the reference if both the section states and the offset's sign have moved
  // on.
  zdsp_filter_process(c.f(), nullptr, x.data(), ignored.data(), 16, ZDSP_MODE_NONE);
  zdsp_filter_process(c.f(), nullptr, x.data() + 16, out.data() + 16, 16, ZDSP_MODE_ADD);
  zdsp_filter_process(c.f(), nullptr, x.data() + 32, out.data() + 32, 16, ZDSP_MODE_WRITE);
  EXPECT_EQ(ignored, std::vector<float>(16, 9.0f));
  // Samples 0 to 15 are left out, since the first call wrote no output.
  for (int i = 16; i < 32; ++i) EXPECT_FLOAT_EQ(out[i], 0.25f + expected[i]);
  for (int i = 32; i < 48; ++i) EXPECT_EQ(out[i], expected[i]);

  EXPECT_EQ(zdsp_filter_flush(c.f()), 0);
  // Two state values belong to the single section.
  for (int k = 0; k < 2; ++k) EXPECT_EQ(c.filter->state[k], 0.0f);
}

TEST(ZdspIirCoefficients, UpdateAndReadBackKeepTheGivenSigns) {
  const zdsp_iir_section s[2] = {{-1.5f, 0.7f, 2.0f, 1.0f, -0.5f}, {0.25f, -0.125f, 0.5f, 0.25f, 0.125f}};
  Cascade c(s, 2, 3);
  // The product of both b0 values: 2 * 0.5 = 1.
  EXPECT_EQ(c.coefficients->total_gain, 1.0f);
  zdsp_iir_section out;
  float gain = 0.0f;
  // When a gain pointer is passed, b0 is returned through it and the numerator is divided by it:
  // {2, 1, -0.5} comes back as {1, 0.5, -0.25} with gain 2. With a null pointer, as for section 1,
  // the gain stays in the coefficients.
  ASSERT_EQ(zdsp_iir_coefficients_get_section(c.coefficients, 0, &out, &gain), 0);
  EXPECT_EQ(out.a1, -1.5f);
  EXPECT_EQ(out.a2, 0.7f);
  EXPECT_EQ(out.b0, 1.0f);
  EXPECT_EQ(out.b1, 0.5f);
  EXPECT_EQ(out.b2, -0.25f);
  EXPECT_EQ(gain, 2.0f);
  ASSERT_EQ(zdsp_iir_coefficients_get_section(c.coefficients, 1, &out, nullptr), 0);
  EXPECT_EQ(out.a1, 0.25f);
  EXPECT_EQ(out.a2, -0.125f);
  EXPECT_EQ(out.b0, 0.5f);
  EXPECT_EQ(out.b1, 0.25f);
  EXPECT_EQ(out.b2, 0.125f);

  zdsp_iir_section louder = s[1];
  // Scales the numerator only, so the poles stay put: b0 goes from 0.5 to 2 while a1 remains 0.25.
  zdsp_iir_section_scale(&louder, 4.0f);
  EXPECT_EQ(louder.b0, 2.0f);
  EXPECT_EQ(louder.b2, 0.5f);
  EXPECT_EQ(louder.a1, 0.25f);
  ASSERT_EQ(zdsp_iir_coefficients_update(c.coefficients, &louder, 1), 0);
  // The gain is recomputed from both sections, 2 * 2 = 4.
  EXPECT_EQ(c.coefficients->total_gain, 4.0f);

  // Index 2 is refused although three sections were reserved, because only two are in use. A
  // refused update leaves the gain as it was.
  EXPECT_EQ(zdsp_iir_coefficients_update(c.coefficients, &s[0], 2), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_iir_coefficients_update(c.coefficients, &s[0], -1), ZDSP_ERR_ARG);
  EXPECT_EQ(c.coefficients->total_gain, 4.0f);
  EXPECT_EQ(zdsp_iir_coefficients_get_section(c.coefficients, 2, &out, nullptr), ZDSP_ERR_ARG);
  int count = 0;
  EXPECT_EQ(zdsp_iir_coefficients_num_of_sections(c.coefficients, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(zdsp_iir_coefficients_num_of_sections(c.coefficients, nullptr), 3);
  EXPECT_EQ(zdsp_iir_coefficients_init(c.coefficients, s, 4), ZDSP_ERR_ARG);  // beyond the record's room

  // A filter allocated for fewer sections than its coefficients refuses them.
  TwoPass small;
  zdsp_iir_filter* f = nullptr;
  ASSERT_TRUE(small.build([&](zdsp_allocator* a) { zdsp_iir_filter_alloc(a, &f, 1); }));
  EXPECT_EQ(zdsp_iir_filter_init(f, c.coefficients), ZDSP_ERR_ARG);
}

// The parallel filter takes its sections directly at init, so there is no separate coefficients
// record to build or keep.
struct Parallel {
  TwoPass pass;
  zdsp_piir_filter* filter = nullptr;
  Parallel(const zdsp_piir_section* sections, int count, int max_sections) {
    EXPECT_TRUE(pass.build([&](zdsp_allocator* a) { zdsp_piir_filter_alloc(a, &filter, max_sections); }));
    EXPECT_EQ(zdsp_piir_filter_init(filter, sections, count), 0);
  }
  zdsp_filter* f() { return reinterpret_cast<zdsp_filter*>(filter); }
};

TEST(ZdspPiirFilter, OutputIsTheSumOfItsSections) {
  const zdsp_piir_section s[3] = {{-1.6f, 0.81f, 0.5f, -0.25f}, {0.3f, 0.2f, 1.0f, 0.5f}, {-0.1f, 0.6f, -0.7f, 0.2f}};
  const auto x = randomSignal(400, 5);
  // These sizes all divide 400, so each call can pass the full block without a shorter last one.
  for (int block : {1, 16, 100}) {
    Parallel p(s, 3, 4);
    std::vector<float> y(x.size());
    size_t allocations = 0;
    for (size_t i = 0; i < x.size(); i += (size_t)block) {
      testsupport::AllocationCounter counter;
      zdsp_filter_process(p.f(), nullptr, x.data() + i, y.data() + i, block, ZDSP_MODE_WRITE);
      allocations += counter.stop();
    }
    EXPECT_EQ(allocations, 0u);
    const auto in = withOffset(x, block);
    std::vector<double> expected(x.size(), 0.0);
    for (const auto& sec : s) {
      // Parallel sections have no b2, hence the 0. Each one filters the same input, and the parts
      // are added up.
      auto part = biquad(in, sec.a1, sec.a2, sec.b0, sec.b1, 0.0);
      for (size_t i = 0; i < x.size(); ++i) expected[i] += part[i];
    }
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_NEAR(y[i], expected[i], 2e-4 * (1.0 + std::fabs(expected[i]))) << "block " << block << " sample " << i;
  }
}

TEST(ZdspPiirFilter, UnitSectionReproducesItsInputAndEmptyFilterIsSilent) {
  const zdsp_piir_section unit = {0.0f, 0.0f, 1.0f, 0.0f};
  Parallel p(&unit, 1, 1);
  const auto x = randomSignal(16, 6);
  std::vector<float> y(16);
  zdsp_filter_process(p.f(), nullptr, x.data(), y.data(), 16, ZDSP_MODE_WRITE);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(y[i], x[i] + 1e-20f);
  EXPECT_EQ(zdsp_filter_get_id(p.f()), ZDSP_ID_PIIR_FILTER);

  Parallel empty(nullptr, 0, 2);
  std::vector<float> cleared(16, 3.0f), kept(16, 3.0f);
  // With no sections the sum is zero: WRITE clears the buffer and ADD leaves it alone.
  zdsp_filter_process(empty.f(), nullptr, x.data(), cleared.data(), 16, ZDSP_MODE_WRITE);
  zdsp_filter_process(empty.f(), nullptr, x.data(), kept.data(), 16, ZDSP_MODE_ADD);
  EXPECT_EQ(cleared, std::vector<float>(16, 0.0f));
  EXPECT_EQ(kept, std::vector<float>(16, 3.0f));
  EXPECT_EQ(zdsp_piir_filter_init(empty.filter, &unit, 3), ZDSP_ERR_ARG);
  // A null pointer is fine for zero sections, as used above, but not for a count of one.
  EXPECT_EQ(zdsp_piir_filter_init(empty.filter, nullptr, 1), ZDSP_ERR_ARG);
}

TEST(ZdspPiirFilter, FlushClearsTheStatesAndKeepsTheSections) {
  const zdsp_piir_section s = {-1.2f, 0.5f, 1.0f, 0.3f};
  Parallel p(&s, 1, 1);
  const auto x = randomSignal(32, 7);
  std::vector<float> first(32), second(32);
  zdsp_filter_process(p.f(), nullptr, x.data(), first.data(), 32, ZDSP_MODE_WRITE);
  zdsp_filter_process(p.f(), nullptr, x.data(), second.data(), 32, ZDSP_MODE_NONE);  // flips the offset
  // The two calls before this one bring the alternating offset back to its first sign, so the
  // comparison does not depend on whether flushing resets it.
  EXPECT_EQ(zdsp_filter_flush(p.f()), 0);
  zdsp_filter_process(p.f(), nullptr, x.data(), second.data(), 32, ZDSP_MODE_WRITE);
  EXPECT_EQ(first, second);
  // Flushing must clear only the running state; losing the coefficients would force a new init.
  EXPECT_EQ(p.filter->sections[0].b1, 0.3f);
}

}  // namespace
