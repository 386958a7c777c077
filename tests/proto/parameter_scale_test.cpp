/*
 * Checks the arithmetic between plain parameter values, the normalised scale from -1 to 1 around a
 * default, and the single-precision value that gets stored. Storing rounds to the step first and
 * limits to the range afterwards; normalised input is turned into a plain value before it is
 * stored. Input that cannot be converted gives an empty result, which the tests check as false,
 * while good results are dereferenced. Reading a range from ParamInfo and a change id from call
 * metadata is checked at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "proto/ParameterScale.h"

namespace {

using namespace zio::parameter::rules;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The input-EQ low-shelf gain: -2 .. 7 dB, default 0, step 0.1.
const Range kLowShelf{-2.0, 0.0, 7.0, 0.1};

TEST(ParameterScale, NormalisedScaleIsPiecewiseLinearAroundTheDefault) {
  struct Case {
    double plain, normalized;
  };
  // Each side of the default has its own slope: -1 is halfway from 0 down to -2 and gives -0.5,
  // while 3.5 is halfway from 0 up to 7 and gives 0.5.
  for (const Case& c : {Case{0.0, 0.0}, {-2.0, -1.0}, {7.0, 1.0}, {-1.0, -0.5}, {3.5, 0.5}}) {
    SCOPED_TRACE(c.plain);
    EXPECT_DOUBLE_EQ(*toNormalized(c.plain, kLowShelf), c.normalized);
    EXPECT_DOUBLE_EQ(*fromNormalized(c.normalized, kLowShelf), c.plain);
  }
}

TEST(ParameterScale, NormalisedSetsStoreThePlainValue) {
  EXPECT_EQ(*normalizedValueToStore(-0.5, kLowShelf), -1.0f);
  EXPECT_EQ(*normalizedValueToStore(0.5, kLowShelf), 3.5f);
  EXPECT_EQ(*normalizedValueToStore(1.7, kLowShelf), 7.0f);  // beyond the scale: limited
}

TEST(ParameterScale, SetValuesAreRoundedHalfAwayFromZeroThenLimited) {
  struct Case {
    double in;
    float stored;
  };
  // 1.25 is 12.5 steps of 0.1 and goes to 13 steps, 1.3; -1.25 mirrors it. 0.35 must reach 0.4
  // although neither it nor 0.1 is exact in binary. -2.06 rounds to -2.1, outside the range, and
  // is then limited to -2.
  for (const Case& c : {Case{7.04, 7.0f},
                        {-2.06, -2.0f},
                        {1.25, 1.3f},
                        {-1.25, -1.3f},
                        {0.35, 0.4f},
                        {-0.35, -0.4f},
                        {1.24, 1.2f},
                        {100.0, 7.0f},
                        {-100.0, -2.0f},
                        {0.0, 0.0f}}) {
    SCOPED_TRACE(c.in);
    // ASSERT leaves the test on an empty result, so the dereference below is not reached.
    ASSERT_TRUE(valueToStore(c.in, kLowShelf));
    EXPECT_EQ(*valueToStore(c.in, kLowShelf), c.stored);
  }
}

TEST(ParameterScale, StepOfZeroOrLessLeavesTheValueUnrounded) {
  EXPECT_DOUBLE_EQ(*roundToStep(1.234567, 0.0), 1.234567);
  EXPECT_DOUBLE_EQ(*roundToStep(1.234567, -0.1), 1.234567);
  EXPECT_EQ(*valueToStore(1.234567, Range{-2.0, 0.0, 7.0, 0.0}), 1.234567f);
}

TEST(ParameterScale, DefaultAtTheMaximumAnswersZeroInsteadOfDividingByZero) {
  const Range atMax{-10.0, 0.0, 0.0, 0.5};
  EXPECT_EQ(*toNormalized(0.0, atMax), 0.0);
  EXPECT_DOUBLE_EQ(*toNormalized(-5.0, atMax), -0.5);
  // The span above the default is 0, so the top of the scale lands on the default itself.
  EXPECT_DOUBLE_EQ(*fromNormalized(1.0, atMax), 0.0);

  const Range atMin{0.0, 0.0, 10.0, 0.5};
  EXPECT_DOUBLE_EQ(*toNormalized(5.0, atMin), 0.5);
  // Here the lower span is 0, and a value below it answers -1 rather than 0.
  EXPECT_EQ(*toNormalized(-1.0, atMin), -1.0);

  const Range point{3.0, 3.0, 3.0, 0.0};
  EXPECT_EQ(*toNormalized(3.0, point), 0.0);
  // With no span on either side, 0.7 can only give 3, and the step of 0 leaves it unrounded.
  EXPECT_EQ(*normalizedValueToStore(0.7, point), 3.0f);
}

TEST(ParameterScale, NonFiniteInputIsRefused) {
  for (double bad : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(toNormalized(bad, kLowShelf));
    EXPECT_FALSE(fromNormalized(bad, kLowShelf));
    EXPECT_FALSE(roundToStep(bad, 0.1));
    EXPECT_FALSE(valueToStore(bad, kLowShelf));
    EXPECT_FALSE(normalizedValueToStore(bad, kLowShelf));
    // A non-finite default or step refuses the call even though the value itself is fine.
    EXPECT_FALSE(valueToStore(1.0, Range{-2.0, bad, 7.0, 0.1}));
    EXPECT_FALSE(valueToStore(1.0, Range{-2.0, 0.0, 7.0, bad}));
  }
  // A value too large for its step gives no whole multiple either.
  EXPECT_FALSE(roundToStep(std::numeric_limits<double>::max(), 1e-300));
  // An inverted range has no value to limit to.
  EXPECT_FALSE(valueToStore(1.0, Range{7.0, 0.0, -2.0, 0.1}));
  // A range wider than single precision: what fits is stored, what does not is refused.
  const Range huge{-1e300, 0.0, 1e300, 0.0};
  // Single precision ends near 3.4e38, so 1e30 and -3.0e38 fit while 1e39 does not, although the
  // range allows it.
  EXPECT_EQ(*valueToStore(1e30, huge), 1e30f);
  EXPECT_EQ(*valueToStore(-3.0e38, huge), -3.0e38f);
  EXPECT_FALSE(valueToStore(1e39, huge));
  EXPECT_FALSE(valueToStore(-1e300, huge));
  EXPECT_FALSE(normalizedValueToStore(1.0, huge));
}

TEST(ParameterScale, RangeIsReadFromParamInfo) {
  zio::parameter::ParamInfo info;
  info.set_min(-3.0);
  // The accessor has a trailing underscore because default is a C++ keyword.
  info.set_default_(0.5);
  info.set_max(4.0);
  info.set_step_size(0.1);
  const Range r = Range::of(info);
  EXPECT_EQ(r.min, -3.0);
  EXPECT_EQ(r.def, 0.5);
  EXPECT_EQ(r.max, 4.0);
  EXPECT_EQ(r.step, 0.1);
}

TEST(ParameterScale, ChangeIdComesFromTheUserAgentMetadata) {
  using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;
  // A missing key and a key with an empty value give different answers, and other keys are
  // ignored.
  EXPECT_EQ(changeIdFromMetadata(Metadata{}), "none");
  EXPECT_EQ(changeIdFromMetadata(Metadata{{"other", "x"}}), "none");
  EXPECT_EQ(changeIdFromMetadata(Metadata{{"zio-user-agent", ""}}), "empty");
  EXPECT_EQ(changeIdFromMetadata(Metadata{{"zio-user-agent", "tool-7"}}), "tool-7");
  EXPECT_STREQ(kChangeIdDevice, "marwen");
}

}  // namespace
