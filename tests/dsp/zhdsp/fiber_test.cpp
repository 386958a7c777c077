// The runtime's fiber: control goes back and forth without losing its place, from any thread, an
// escape inside it lands inside it, it can be started over while suspended, and it computes with
// the floating-point control state of whoever resumed it.
#include <gtest/gtest.h>
#include <setjmp.h>

#include <cfenv>

#include <thread>
#include <vector>

#include "zhdsp_fiber.h"

namespace {

struct FiberRun {
  zhdsp_fiber fiber{};
  std::vector<char> stack = std::vector<char>(ZHDSP_FIBER_STACK_SIZE);
  long steps = 0;
  int escapes = 0;
  int depthReached = 0;
  int rounding = -1;
};

void counting(void* arg) {
  FiberRun* run = static_cast<FiberRun*>(arg);
  zhdsp_fiber_arrived(&run->fiber);
  for (;;) {
    ++run->steps;
    zhdsp_fiber_yield(&run->fiber);
  }
}

// Uses about `depth` KiB of the fiber's stack, yielding at the bottom.
int deep(FiberRun* run, int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) {
    zhdsp_fiber_yield(&run->fiber);
    return frame[0];
  }
  run->depthReached = std::max(run->depthReached, depth);
  return deep(run, depth - 1) + frame[0];
}

jmp_buf escapeTarget;

void escaping(void* arg) {
  FiberRun* run = static_cast<FiberRun*>(arg);
  zhdsp_fiber_arrived(&run->fiber);
  for (;;) {
    if (setjmp(escapeTarget) == 0) {
      deep(run, 64);
      longjmp(escapeTarget, 1);
    }
    ++run->escapes;
    zhdsp_fiber_yield(&run->fiber);
  }
}

void roundingReporter(void* arg) {
  FiberRun* run = static_cast<FiberRun*>(arg);
  zhdsp_fiber_arrived(&run->fiber);
  for (;;) {
    run->rounding = std::fegetround();
    zhdsp_fiber_yield(&run->fiber);
  }
}

TEST(Fiber, GoesBackAndForthFromAnyThread) {
  if (!zhdsp_fiber_supported()) GTEST_SKIP() << "no fiber on this processor";
  FiberRun run;
  zhdsp_fiber_start(&run.fiber, run.stack.data(), run.stack.size(), counting, &run);
  for (int i = 0; i < 1000; ++i) zhdsp_fiber_resume(&run.fiber);
  EXPECT_EQ(run.steps, 1000);
  for (int t = 0; t < 4; ++t) {
    std::thread([&] {
      for (int i = 0; i < 100; ++i) zhdsp_fiber_resume(&run.fiber);
    }).join();
  }
  EXPECT_EQ(run.steps, 1400);
  EXPECT_TRUE(zhdsp_fiber_stack_intact(&run.fiber));
  zhdsp_fiber_forget(&run.fiber);
}

TEST(Fiber, AnEscapeInsideLandsInsideAndAStartOverForgetsTheOldRun) {
  if (!zhdsp_fiber_supported()) GTEST_SKIP() << "no fiber on this processor";
  FiberRun run;
  zhdsp_fiber_start(&run.fiber, run.stack.data(), run.stack.size(), escaping, &run);
  for (int round = 1; round <= 3; ++round) {
    zhdsp_fiber_resume(&run.fiber);  // down to the bottom of `deep`
    EXPECT_EQ(run.escapes, round - 1);
    zhdsp_fiber_resume(&run.fiber);  // back up, the escape, the yield after it
    EXPECT_EQ(run.escapes, round);
  }
  EXPECT_EQ(run.depthReached, 64);
  // Suspended deep inside: started over, it runs from the top again.
  zhdsp_fiber_resume(&run.fiber);
  zhdsp_fiber_start(&run.fiber, run.stack.data(), run.stack.size(), counting, &run);
  zhdsp_fiber_resume(&run.fiber);
  zhdsp_fiber_resume(&run.fiber);
  EXPECT_EQ(run.steps, 2);
  EXPECT_TRUE(zhdsp_fiber_stack_intact(&run.fiber));
  zhdsp_fiber_forget(&run.fiber);
}

TEST(Fiber, AStackUsedToItsBottomIsSeen) {
  if (!zhdsp_fiber_supported()) GTEST_SKIP() << "no fiber on this processor";
  FiberRun run;
  zhdsp_fiber_start(&run.fiber, run.stack.data(), run.stack.size(), counting, &run);
  EXPECT_TRUE(zhdsp_fiber_stack_intact(&run.fiber));
  run.stack[ZHDSP_FIBER_GUARD - 1] = 0;
  EXPECT_FALSE(zhdsp_fiber_stack_intact(&run.fiber));
  zhdsp_fiber_forget(&run.fiber);
}

// The fiber was made under the default rounding; each resume, from whichever thread, brings the
// resumer's rounding into it (as a plain call would), and the resumer keeps its own.
TEST(Fiber, RunsWithTheFloatingPointControlOfItsResumer) {
  FiberRun run;
  zhdsp_fiber_start(&run.fiber, run.stack.data(), run.stack.size(), roundingReporter, &run);
  const struct {
    int mode;
    bool otherThread;
  } cases[] = {{FE_UPWARD, false}, {FE_DOWNWARD, true}, {FE_TOWARDZERO, false}, {FE_TONEAREST, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.otherThread ? " on another thread" : ""));
    auto resumeUnder = [&] {
      const int before = std::fegetround();
      ASSERT_EQ(std::fesetround(c.mode), 0);
      zhdsp_fiber_resume(&run.fiber);
      EXPECT_EQ(std::fegetround(), c.mode);
      std::fesetround(before);
    };
    if (c.otherThread) {
      std::thread(resumeUnder).join();
    } else {
      resumeUnder();
    }
    EXPECT_EQ(run.rounding, c.mode);
  }
  zhdsp_fiber_forget(&run.fiber);
}

}  // namespace
