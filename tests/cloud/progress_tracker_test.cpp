// Progress with nested, scaled sub-ranges, and cooperative abort.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/Errors.h"
#include "cloud/ProgressTracker.h"

namespace {

using datamodel::ProgressTracker;

// Pins down how progress maps into nested sub-ranges and how a worker learns of an abort. A scale
// opens a range from the present value up to a fraction of the current range, setProgress moves
// within the innermost one, descale completes and closes it, and rescale does that and opens the
// next. The abort flag is separate from the value, and a worker meets it as a Cancellation through
// the checking free functions. Those functions also accept a null tracker and go through a derived
// tracker's overrides.
TEST(ProgressTracker, StepsMapIntoTheirRanges) {
  struct Step {
    const char* what;
    std::function<void(ProgressTracker&)> apply;
    float expected;
  };
  // One sequence, each step checked: the worked example, then nesting two levels deep.
  const std::vector<Step> steps = {
      {"scale(0.5)", [](auto& t) { t.scale(0.5f); }, 0.0f},
      {"setProgress(0.5)", [](auto& t) { t.setProgress(0.5f); }, 0.25f},
      {"rescale(1)", [](auto& t) { t.rescale(1.0f); }, 0.5f},
      {"setProgress(0.5)", [](auto& t) { t.setProgress(0.5f); }, 0.75f},
      {"setRelativeProgress(0.5)", [](auto& t) { t.setRelativeProgress(0.5f); }, 0.875f},
      {"descale()", [](auto& t) { t.descale(); }, 1.0f},
      {"resetProgress(0)", [](auto& t) { t.resetProgress(0.0f); }, 0.0f},
      {"scale(0.8)", [](auto& t) { t.scale(0.8f); }, 0.0f},
      {"scale(0.5) inside", [](auto& t) { t.scale(0.5f); }, 0.0f},
      {"setProgress(0.5) inside", [](auto& t) { t.setProgress(0.5f); }, 0.2f},
      {"descale() inner", [](auto& t) { t.descale(); }, 0.4f},
      {"setRelativeProgress(0)", [](auto& t) { t.setRelativeProgress(0.0f); }, 0.4f},
      {"setRelativeProgress(1)", [](auto& t) { t.setRelativeProgress(1.0f); }, 0.8f},
      {"setProgress(1.2) caps", [](auto& t) { t.setProgress(1.2f); }, 0.8f},
      {"descale() outer completes only its own range", [](auto& t) { t.descale(); }, 0.8f},
      {"setProgress(-0.5) is not clamped below", [](auto& t) { t.setProgress(-0.5f); }, -0.5f},
      {"setProgress(2) caps at 1", [](auto& t) { t.setProgress(2.0f); }, 1.0f},
  };
  // One tracker runs through the whole table, so each value rests on the steps before. scale(0.5)
  // opens [0, 0.5], where 0.5 gives 0.25; rescale(1) ends at 0.5 and opens [0.5, 1], where 0.5
  // gives 0.75; a relative 0.5 then covers half of what is left, giving 0.875.
  ProgressTracker t(0.0f);
  for (const Step& s : steps) {
    s.apply(t);
    EXPECT_NEAR(t.getProgress().load(), s.expected, 1e-6) << s.what;
  }
}

// The constructor and resetProgress store values above 1 unchanged, whereas setProgress caps them
// at the end of its range.
TEST(ProgressTracker, InitialAndResetValuesAreStoredAsGiven) {
  ProgressTracker t(1.5f);
  EXPECT_EQ(t.getProgress().load(), 1.5f);
  EXPECT_FALSE(t.getAbort().load());
  t.scale(0.5f);
  t.resetProgress(2.0f);
  EXPECT_EQ(t.getProgress().load(), 2.0f);
  t.setProgress(0.5f);  // the range is [0, 1] again
  EXPECT_EQ(t.getProgress().load(), 0.5f);
}

TEST(ProgressTracker, ClosingWithoutAnOpenRangeIsRefused) {
  ProgressTracker t(0.3f);
  EXPECT_THROW(t.descale(), datamodel::BadState);
  EXPECT_THROW(t.rescale(0.5f), datamodel::BadState);
  EXPECT_EQ(t.getProgress().load(), 0.3f);  // nothing moved
  // From 0.3 this opens [0.3, 0.6], so closing it lands on 0.6. One scale allows one descale, and
  // the second is refused.
  t.scale(0.6f);
  t.descale();
  EXPECT_THROW(t.descale(), datamodel::BadState);
  EXPECT_EQ(t.getProgress().load(), 0.6f);
  // A sub-range of zero width stays within bounds.
  t.scale(0.6f);
  t.setRelativeProgress(0.5f);
  EXPECT_EQ(t.getProgress().load(), 0.6f);
}

TEST(ProgressTracker, AbortIsReportedWhereTheWorkerAsks) {
  ProgressTracker t(0.1f);
  t.setAbort(true);
  // Caught by hand rather than with EXPECT_THROW, so that the text and the code can be checked.
  try {
    datamodel::checkAndSetPT(&t, 0.7f);
    FAIL() << "no cancellation";
  } catch (const datamodel::Cancellation& e) {
    EXPECT_STREQ(e.what(), "operation aborted");
    EXPECT_EQ(e.code, datamodel::ErrorCode::Cancellation);
  }
  // The check comes before the update, so an aborted worker leaves the value at 0.1. setPT does
  // not look at the flag and still moves it.
  EXPECT_EQ(t.getProgress().load(), 0.1f);
  EXPECT_THROW(datamodel::checkAndSetRelativePT(&t, 0.5f), datamodel::Cancellation);
  datamodel::setPT(&t, 0.7f);
  EXPECT_NEAR(t.getProgress().load(), 0.7f, 1e-6);

  // resetProgress leaves an abort standing; reset clears it along with the value.
  t.resetProgress(0.0f);
  EXPECT_TRUE(t.getAbort().load());
  t.reset(0.0f);
  EXPECT_FALSE(t.getAbort().load());
  EXPECT_NO_THROW(datamodel::checkPT(&t));
}

TEST(ProgressTracker, NullTrackerDoesNothing) {
  EXPECT_NO_THROW(datamodel::checkPT(nullptr));
  EXPECT_NO_THROW(datamodel::setPT(nullptr, 0.5f));
  EXPECT_NO_THROW(datamodel::setRelativePT(nullptr, 0.5f));
  EXPECT_NO_THROW(datamodel::checkAndSetPT(nullptr, 0.5f));
  EXPECT_NO_THROW(datamodel::checkAndSetRelativePT(nullptr, 0.5f));
  EXPECT_NO_THROW(datamodel::descalePT(nullptr));
  // Scaling hands back a tracker pointer, and null stays null, so a result can be passed on
  // without a test.
  EXPECT_EQ(datamodel::scalePT(nullptr, 0.5f), nullptr);
  EXPECT_EQ(datamodel::rescalePT(nullptr, 0.5f), nullptr);
}

// A derived tracker's overrides are honoured by the free functions and by rescale/descale.
class CountingTracker : public ProgressTracker {
 public:
  void setProgress(float x) override {
    ++calls;
    ProgressTracker::setProgress(x);
  }
  // Replaces the base's flag, so checkPT can see forcedAbort only through the virtual call.
  const std::atomic<bool>& getAbort() const override { return forcedAbort; }
  int calls = 0;
  std::atomic<bool> forcedAbort{false};
};

TEST(ProgressTracker, OverridesAreHonoured) {
  CountingTracker t;
  datamodel::setPT(&t, 0.2f);
  datamodel::scalePT(&t, 0.5f);
  datamodel::rescalePT(&t, 0.8f);
  datamodel::descalePT(&t);
  // setPT, rescalePT and descalePT each go through the override once; scalePT opens a range
  // without moving the value.
  EXPECT_EQ(t.calls, 3);
  t.forcedAbort = true;
  EXPECT_THROW(datamodel::checkPT(&t), datamodel::Cancellation);
}

TEST(ProgressTracker, WorkerAndReadersOnSeveralThreads) {
  ProgressTracker t(0.0f);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // The flag is polled between rounds, so a round that has begun runs to its end at 1.0.
    for (int round = 0; round < 200 && !t.getAbort().load(); ++round) {
      t.resetProgress(0.0f);
      t.scale(0.5f);
      for (int i = 1; i <= 10; ++i) t.setProgress(i / 10.0f);
      t.rescale(1.0f);
      t.setRelativeProgress(0.5f);
      t.descale();
    }
    done = true;
  });
  std::thread reader([&] {
    while (!done) {
      const float p = t.getProgress().load();
      // In a lambda, a failed ASSERT ends only this thread's function; the worker still finishes
      // and both can be joined.
      ASSERT_GE(p, 0.0f);
      ASSERT_LE(p, 1.0f);
    }
  });
  std::thread aborter([&] { t.setAbort(true); });
  aborter.join();
  worker.join();
  reader.join();
  // Holds because the worker uses resetProgress, which does not clear the flag.
  EXPECT_TRUE(t.getAbort().load());
}

}  // namespace
