/*
 * Compares the vector, complex and scalar helpers with plain reference code or with known values.
 * The array kernels are held to bit equality: inputs are generated, a simple loop builds the
 * expected array, the kernel runs on its own copy, and the raw bytes are compared. The reference
 * loops therefore fix the order of operations and the rounding as well as the formula. The
 * remaining tests cover edge cases such as zero lengths, NaN, ties and empty fields.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "zdsp/zdsp_vector.h"
#include "zdsp_test_util.h"

namespace {

std::vector<float> randomVector(size_t n, unsigned seed) { return zdsp_test::randomSignal(n, seed, 4.0f); }

// Comparing bytes makes identical NaNs equal and tells -0.0 from 0.0, the opposite of == on
// floats. The empty case returns early because data() may then be null, which memcmp must not be
// given.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Lengths around the eight-wide step and its tail; the extra element past n must stay untouched.
const uint32_t kLengths[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 64, 131};

// One signature serves all the kernels, and the wrappers ignore what they do not need. The
// reference gets the old dst value as well, since the accumulating and in-place kernels depend on
// it.
struct VectorCase {
  const char* name;
  std::function<void(float* dst, const float* a, const float* b, uint32_t n)> kernel;
  std::function<float(float dst, float a, float b, uint32_t i)> reference;
};

TEST(ZdspVector, ElementKernelsEqualThePlainLoopBitForBit) {
  const float s = 0.37f;
  const std::vector<VectorCase> cases = {
      {"copy", [](float* d, const float* a, const float*, uint32_t n) { zdsp_vector_copy(d, a, n); },
       [](float, float a, float, uint32_t) { return a; }},
      {"add", [](float* d, const float* a, const float* b, uint32_t n) { zdsp_vector_add(d, a, b, n); },
       [](float, float a, float b, uint32_t) { return a + b; }},
      {"sub", [](float* d, const float* a, const float* b, uint32_t n) { zdsp_vector_sub(d, a, b, n); },
       [](float, float a, float b, uint32_t) { return a - b; }},
      {"mul", [](float* d, const float* a, const float* b, uint32_t n) { zdsp_vector_mul(d, a, b, n); },
       [](float, float a, float b, uint32_t) { return a * b; }},
      {"mul_acc", [](float* d, const float* a, const float* b, uint32_t n) { zdsp_vector_mul_acc(d, a, b, n); },
       [](float d, float a, float b, uint32_t) { return d + a * b; }},
      {"add_inplace", [](float* d, const float* a, const float*, uint32_t n) { zdsp_vector_add_inplace(d, a, n); },
       [](float d, float a, float, uint32_t) { return d + a; }},
      {"sub_inplace", [](float* d, const float* a, const float*, uint32_t n) { zdsp_vector_sub_inplace(d, a, n); },
       [](float d, float a, float, uint32_t) { return d - a; }},
      {"mul_inplace", [](float* d, const float* a, const float*, uint32_t n) { zdsp_vector_mul_inplace(d, a, n); },
       [](float d, float a, float, uint32_t) { return d * a; }},
      {"add_scalar", [s](float* d, const float* a, const float*, uint32_t n) { zdsp_vector_add_scalar(d, a, n, s); },
       [s](float, float a, float, uint32_t) { return a + s; }},
      {"mul_scalar", [s](float* d, const float* a, const float*, uint32_t n) { zdsp_vector_mul_scalar(d, a, n, s); },
       [s](float, float a, float, uint32_t) { return a * s; }},
      {"mul_scalar_inplace",
       [s](float* d, const float*, const float*, uint32_t n) { zdsp_vector_mul_scalar_inplace(d, n, s); },
       [s](float d, float, float, uint32_t) { return d * s; }},
      {"mul_scalar_acc",
       [s](float* d, const float* a, const float*, uint32_t n) { zdsp_vector_mul_scalar_acc(d, a, n, s); },
       [s](float d, float a, float, uint32_t) { return d + a * s; }},
      {"clamp", [](float* d, const float* a, const float*, uint32_t n) { zdsp_vector_clamp(d, a, n, -1.5f, 2.0f); },
       [](float, float a, float, uint32_t) { return a < -1.5f ? -1.5f : (a > 2.0f ? 2.0f : a); }},
  };
  for (const auto& c : cases) {
    for (uint32_t n : kLengths) {
      auto a = randomVector(n + 1, 1), b = randomVector(n + 1, 2), d = randomVector(n + 1, 3);
      // Starting from a copy of d keeps the old value in element n. As all n + 1 elements are
      // compared, a write past the end shows up, and n = 0 still checks one element.
      std::vector<float> expected = d;
      for (uint32_t i = 0; i < n; ++i) expected[i] = c.reference(d[i], a[i], b[i], i);
      // Bit equality needs the kernel to round as the reference does: a fused multiply-add on one
      // side only could change the last bit of the accumulating cases.
      c.kernel(d.data(), a.data(), b.data(), n);
      EXPECT_TRUE(sameBits(d, expected)) << c.name << " n=" << n;
    }
  }
}

TEST(ZdspVector, InPlaceUseGivesTheSameResultAsSeparateArrays) {
  auto a = randomVector(37, 4), b = randomVector(37, 5);
  std::vector<float> separate(37), inplace = a;
  zdsp_vector_mul(separate.data(), a.data(), b.data(), 37);
  // The destination is also the first source. 37 elements give four eight-wide steps and a tail of
  // five.
  zdsp_vector_mul(inplace.data(), inplace.data(), b.data(), 37);
  EXPECT_TRUE(sameBits(separate, inplace));
}

TEST(ZdspVector, RampGainIsOneSinglePrecisionRunningSum) {
  std::vector<float> ones(4, 1.0f), out(4);
  // The first sample takes the start gain itself; the step is added after each sample. These
  // values are exact in binary, so plain equality holds.
  zdsp_vector_apply_ramp(out.data(), ones.data(), 4, 0.0f, 0.25f);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f}));

  for (uint32_t n : kLengths) {
    auto src = randomVector(n, 6), dst = randomVector(n, 7);
    std::vector<float> ramp(n), acc = dst, expected(n), expected_acc = dst;
    float g = 1.0f;
    for (uint32_t i = 0; i < n; ++i) {
      expected[i] = src[i] * g;
      expected_acc[i] += src[i] * g;
      // -0.013 is not exact in binary, so the rounding error of the sum builds up. A gain computed
      // as start + i * step could differ in the last bits and fail the comparison.
      g += -0.013f;
    }
    zdsp_vector_apply_ramp(ramp.data(), src.data(), n, 1.0f, -0.013f);
    zdsp_vector_apply_ramp_acc(acc.data(), src.data(), n, 1.0f, -0.013f);
    EXPECT_TRUE(sameBits(ramp, expected)) << n;
    EXPECT_TRUE(sameBits(acc, expected_acc)) << n;
  }
}

TEST(ZdspVector, UnitScaleCopiesBitForBitAndNaNScaleMultiplies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaNs of both signs, a negative zero and a subnormal are values that a real multiplication
  // might not preserve bit for bit. Nine elements reach both the eight-wide step and the tail.
  std::vector<float> src = {nan, -0.0f, 1e-40f, 3.0f, -nan, 5.0f, 6.0f, 7.0f, 8.0f};
  std::vector<float> dst(src.size(), 9.0f);
  zdsp_vector_mul_scalar(dst.data(), src.data(), (uint32_t)src.size(), 1.0f);
  EXPECT_TRUE(sameBits(dst, src));
  // A NaN scale must not be taken for the scale of 1 that copies; the product is NaN for each
  // element.
  zdsp_vector_mul_scalar(dst.data(), src.data(), (uint32_t)src.size(), nan);
  for (float x : dst) EXPECT_TRUE(std::isnan(x));

  std::vector<float> clamped(3);
  std::vector<float> in = {nan, -5.0f, 5.0f};
  zdsp_vector_clamp(clamped.data(), in.data(), 3, -1.0f, 1.0f);
  // NaN passes through because both limit comparisons are false for it.
  EXPECT_TRUE(std::isnan(clamped[0]));
  EXPECT_EQ(clamped[1], -1.0f);
  EXPECT_EQ(clamped[2], 1.0f);
}

TEST(ZdspVector, AbsMaxKeepsTheFirstOfEqualMagnitudes) {
  // Preset to a value no result can have, so the check proves that the index is written.
  uint32_t index = 99;
  std::vector<float> v = {-3.0f, 3.0f, 1.0f};
  EXPECT_EQ(zdsp_vector_abs_max_index(v.data(), 3, &index), 3.0f);
  EXPECT_EQ(index, 0u);
  std::vector<float> w = {0.5f, -0.25f, -7.0f, 7.0f};
  EXPECT_EQ(zdsp_vector_abs_max_index(w.data(), 4, &index), 7.0f);
  EXPECT_EQ(index, 2u);
  // With no elements the result is 0 and the index is reset to 0, replacing the 2 from the call
  // before.
  EXPECT_EQ(zdsp_vector_abs_max_index(w.data(), 0, &index), 0.0f);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(zdsp_vector_abs_max_index(w.data(), 4, nullptr), 7.0f);

  uint32_t values[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(zdsp_reverse_in_place(values, 5), values);
  EXPECT_EQ(values[0], 5u);
  EXPECT_EQ(values[4], 1u);
  // A single element stays where it is, so the first value is still the 5 from the reversal above.
  zdsp_reverse_in_place(values, 1);
  EXPECT_EQ(values[0], 5u);
}

TEST(ZdspComplex, KernelsMatchTheScalarFormulaBitForBit) {
  for (uint32_t n : {0u, 1u, 3u, 4u, 5u, 8u, 13u}) {
    // n counts complex numbers stored as real and imaginary pairs, so the arrays hold 2 * n floats
    // plus one spare pair that must stay untouched.
    auto a = randomVector(2 * n + 2, 8), b = randomVector(2 * n + 2, 9), acc = randomVector(2 * n + 2, 10);
    std::vector<float> mul = acc, div = acc, mac = acc, add = acc, abs(n + 1, 4.0f);
    std::vector<float> emul = acc, ediv = acc, emac = acc, eadd = acc, eabs = abs;
    for (uint32_t i = 0; i < n; ++i) {
      float ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
      emul[2 * i] = ar * br - ai * bi;
      emul[2 * i + 1] = ar * bi + ai * br;
      // The division multiplies by one rounded reciprocal. Dividing each part by the denominator
      // instead could round differently and break bit equality.
      float inv = 1.0f / (br * br + bi * bi);
      ediv[2 * i] = (ar * br + ai * bi) * inv;
      ediv[2 * i + 1] = (ai * br - ar * bi) * inv;
      emac[2 * i] += ar * br - ai * bi;
      emac[2 * i + 1] += ar * bi + ai * br;
      eadd[2 * i] = ar + br;
      eadd[2 * i + 1] = ai + bi;
      eabs[i] = std::sqrt(ar * ar + ai * ai);
    }
    zdsp_complex_mul(mul.data(), a.data(), b.data(), n);
    zdsp_complex_div(div.data(), a.data(), b.data(), n);
    zdsp_complex_mac(mac.data(), a.data(), b.data(), n);
    zdsp_complex_add(add.data(), a.data(), b.data(), n);
    zdsp_complex_abs(abs.data(), a.data(), n);
    EXPECT_TRUE(sameBits(mul, emul)) << n;
    EXPECT_TRUE(sameBits(div, ediv)) << n;
    EXPECT_TRUE(sameBits(mac, emac)) << n;
    EXPECT_TRUE(sameBits(add, eadd)) << n;
    EXPECT_TRUE(sameBits(abs, eabs)) << n;
  }
  float a[2] = {1.0f, 0.0f}, b[2] = {0.0f, 1.0f}, q[2];
  // 1 / i = -i: the denominator is 1, the real part 0 and the imaginary part 0 * 0 - 1 * 1 = -1.
  zdsp_complex_div(q, a, b, 1);
  EXPECT_EQ(q[0], 0.0f);
  EXPECT_EQ(q[1], -1.0f);
  float z[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  // The count is in complex numbers, so 2 scales all four floats.
  zdsp_complex_mul_scalar(z, 2, 0.5f);
  EXPECT_EQ(z[3], 2.0f);
}

TEST(ZdspScalar, PowersOfTwoAndRoundedLog2) {
  EXPECT_EQ(zdsp_next_power_of_2(1000), 1024u);
  EXPECT_EQ(zdsp_next_power_of_2(1024), 1024u);
  EXPECT_EQ(zdsp_next_power_of_2(1), 1u);
  EXPECT_EQ(zdsp_next_power_of_2(0), 0u);
  EXPECT_EQ(zdsp_previous_power_of_2(1000), 512u);
  EXPECT_EQ(zdsp_previous_power_of_2(1024), 1024u);
  EXPECT_EQ(zdsp_previous_power_of_2(0), 0u);
  EXPECT_EQ(zdsp_log2u(1024), 10);
  // The logarithm is rounded to the nearest integer. The border is 2^10.5, about 1448.15, so 1448
  // gives 10 and 1449 gives 11.
  EXPECT_EQ(zdsp_log2u(1448), 10);
  EXPECT_EQ(zdsp_log2u(1449), 11);
  EXPECT_EQ(zdsp_log2u(1), 0);
  EXPECT_EQ(zdsp_init(), 0);
}

TEST(ZdspScalar, DecibelConversions) {
  EXPECT_FLOAT_EQ(zdsp_db_to_factor(-6.0206f), 0.5f);
  EXPECT_FLOAT_EQ(zdsp_db_to_factor(0.0f), 1.0f);
  EXPECT_FLOAT_EQ(zdsp_factor_to_db(10.0f), 20.0f);
  EXPECT_TRUE(std::isnan(zdsp_factor_to_db(-1.0f)));
  EXPECT_EQ(zdsp_factor_to_db(0.0f), -std::numeric_limits<float>::infinity());
}

struct Runs {
  std::vector<std::string> text;
  std::vector<int> ordinals;
  // Ordinals start at 0, so -1 never matches and the collection runs to the end.
  int stop_at = -1;
};

// The field is the range from begin up to but not including end, so the string is built from both
// pointers. The stop test comes first, which means the field it stops on is not stored.
int collect(void* user, int ordinal, const char* begin, const char* end) {
  auto* r = static_cast<Runs*>(user);
  if (ordinal == r->stop_at) return -1;
  r->text.emplace_back(begin, end);
  r->ordinals.push_back(ordinal);
  return 0;
}

TEST(ZdspScalar, DelimitedStringSkipsEmptyFields) {
  Runs r;
  // The empty fields before a, between the commas and at the end are neither reported nor
  // numbered, so xy has ordinal 1 and the result is 2.
  EXPECT_EQ(zdsp_parse_delimited_string(",a,,xy,", ",", collect, &r), 2);
  EXPECT_EQ(r.text, (std::vector<std::string>{"a", "xy"}));
  EXPECT_EQ(r.ordinals, (std::vector<int>{0, 1}));
  Runs empty;
  EXPECT_EQ(zdsp_parse_delimited_string("", ",", collect, &empty), 0);
  Runs several;
  // Each character of the delimiter string separates on its own; the two need not appear together.
  EXPECT_EQ(zdsp_parse_delimited_string("one two;three", " ;", collect, &several), 3);
  Runs stopped;
  stopped.stop_at = 1;
  // The callback's non-zero result ends the parse and is returned in place of the count. Only a
  // was stored, as b is the field refused.
  EXPECT_EQ(zdsp_parse_delimited_string("a b c", " ", collect, &stopped), -1);
  EXPECT_EQ(stopped.text.size(), 1u);
}

TEST(ZdspScalar, MatrixRowsAreZeroedAndReleased) {
  zdsp_matrix m;
  ASSERT_EQ(zdsp_matrix_initialize(&m, 3, 4), 0);
  EXPECT_EQ(m.num_rows, 3u);
  EXPECT_EQ(m.num_columns, 4u);
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(m.rows[r][c], 0.0);
  // Writes the last element of the last row, the far corner of the 3 by 4 matrix, before it is
  // released.
  m.rows[2][3] = 1.5;
  EXPECT_EQ(zdsp_matrix_destroy(&m), 0);
  EXPECT_EQ(m.rows, nullptr);
}

}  // namespace
