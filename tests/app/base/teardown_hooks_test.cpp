// Tear-down steps: order, removal through the token, failures that do not stop the others.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/TeardownHooks.h"
#include "support/TestSupport.h"

namespace {

TEST(TeardownHooks, RunsStepsOldestFirstUntilTheirTokenGoes) {
  std::vector<std::string> ran;
  auto first = teardown::addStep("first", [&] { ran.push_back("first"); });
  std::vector<teardown::Registration> more;
  more.push_back(teardown::addStep("second", [&] { ran.push_back("second"); }));
  // A step made from {} has nothing to call; the run must still finish, and ran gets no third
  // entry.
  auto empty = teardown::addStep("empty", {});
  teardown::runSteps();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));

  ran.clear();
  // Destroying the token held in the vector removes "second", while first still holds its own.
  more.clear();
  teardown::runSteps();
  EXPECT_EQ(ran, std::vector<std::string>{"first"}) << "steps stay until their token goes";

  ran.clear();
  teardown::Registration moved = std::move(first);
  teardown::runSteps();
  EXPECT_EQ(ran, std::vector<std::string>{"first"}) << "a moved token keeps the step";
  // Assigning an empty token over the held one removes the step; the moved-from first does not
  // keep it registered.
  moved = teardown::Registration();
  ran.clear();
  teardown::runSteps();
  EXPECT_TRUE(ran.empty());
}

TEST(TeardownHooks, AFailingStepIsLoggedAndTheOthersStillRun) {
  testsupport::LogCapture logs;
  int after = 0;
  auto failing = teardown::addStep("image cache", [] { throw std::runtime_error("disk on fire"); });
  // An int is not a std::exception and has no what(), so the message expected below ends without a
  // reason.
  auto strange = teardown::addStep("strange", [] { throw 42; });
  // Added last, so it runs after both throwing steps.
  auto counting = teardown::addStep("counting", [&] { ++after; });
  teardown::runSteps();
  EXPECT_EQ(after, 1);
  EXPECT_TRUE(logs.has(zolva::log::ERROR, "Tear-down step 'image cache' failed: disk on fire"));
  EXPECT_TRUE(logs.has(zolva::log::ERROR, "Tear-down step 'strange' failed"));
}

TEST(TeardownHooks, AStepMayRemoveAnotherWhileRunning) {
  int ran = 0;
  // Declared before first, because that step's lambda captures it by reference and empties it
  // during the run.
  teardown::Registration second;
  auto first = teardown::addStep("first", [&] {
    ++ran;
    second = teardown::Registration();
  });
  second = teardown::addStep("second", [&] { ++ran; });
  teardown::runSteps();
  EXPECT_EQ(ran, 2) << "the steps of one run were taken before it began";
  teardown::runSteps();
  // Only "first" is still registered, so the count goes from 2 to 3.
  EXPECT_EQ(ran, 3);
}

}  // namespace
