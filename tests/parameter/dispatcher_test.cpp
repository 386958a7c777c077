/*
 * Checks the job queue that parameters use to deliver changes. enqueue() appends a job, or swaps
 * it into the place of a waiting job with the same nonzero key. The Dispatcher tests use
 * ManualDispatcher, so the queue can be inspected and drained on the test's own thread. The
 * DefaultDispatcher tests pass nullptr to ParameterManager, which then runs jobs on a separate
 * thread; where timing matters, a Gate holds that thread inside a job while the test acts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestDispatcher.h"
#include "parameter/ParameterManager.h"

using testing_support::Gate;
using testing_support::ManualDispatcher;

namespace {

constexpr unsigned long kRun = ~0ul;  // step marker: drain the queue here

struct CoalescingCase {
  std::string name;
  std::vector<std::pair<unsigned long, char>> steps;  // (key, tag) to queue, or (kRun, 0)
  std::string expectedRuns;                           // tags in the order their jobs ran
  int expectedNotifies;                               // one per appended entry
};

TEST(Dispatcher, CoalescesByKeyKeepingTheFirstPlaceAndTheLatestJob) {
  // In the first case 'c' takes the place of 'a' ahead of 'b', giving "cb", and only the two
  // appended entries notify. In the mixed case 'c' replaces 'a' and 'f' replaces 'd', while both
  // jobs with key 0 stay, giving "cbfe" and four notifies.
  const std::vector<CoalescingCase> cases = {
      {"same key replaces in place", {{1, 'a'}, {2, 'b'}, {1, 'c'}}, "cb", 2},
      {"key 0 is never merged", {{0, 'a'}, {0, 'b'}, {0, 'c'}}, "abc", 3},
      {"mixed keys", {{1, 'a'}, {0, 'b'}, {1, 'c'}, {2, 'd'}, {0, 'e'}, {2, 'f'}}, "cbfe", 4},
      {"a run ends coalescing for the key", {{1, 'a'}, {kRun, 0}, {1, 'b'}, {1, 'c'}}, "ac", 2},
      {"order is that of first queueing since the last run",
       {{1, 'a'}, {2, 'b'}, {kRun, 0}, {2, 'c'}, {1, 'd'}, {2, 'e'}},
       "abed",
       4},
  };
  for (const CoalescingCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManualDispatcher dispatcher;
    std::string runs;
    for (const auto& [key, tag] : c.steps) {
      if (key == kRun) {
        dispatcher.waitEmpty();
      } else {
        // A lambda cannot capture a structured binding before C++20, hence the copy.
        const char t = tag;
        dispatcher.enqueue(key, [&runs, t] { runs += t; });
      }
    }
    dispatcher.waitEmpty();
    EXPECT_EQ(runs, c.expectedRuns);
    EXPECT_EQ(dispatcher.notifies, c.expectedNotifies);
  }
}

TEST(Dispatcher, ReplacedJobIsDestroyedWithoutRunning) {
  ManualDispatcher dispatcher;
  auto captured = std::make_shared<int>(0);
  bool firstRan = false;
  dispatcher.enqueue(7, [captured, &firstRan] { firstRan = true; });
  // One reference is the test's own, the other sits in the queued job. It has to go as soon as the
  // job is replaced, before the queue is drained.
  EXPECT_EQ(captured.use_count(), 2);
  dispatcher.enqueue(7, [] {});
  EXPECT_EQ(captured.use_count(), 1);
  dispatcher.waitEmpty();
  EXPECT_FALSE(firstRan);
}

TEST(Dispatcher, CancelDropsOnlyTheJobOfThatKey) {
  ManualDispatcher dispatcher;
  std::string runs;
  dispatcher.enqueue(1, [&] { runs += 'a'; });
  dispatcher.enqueue(2, [&] { runs += 'b'; });
  dispatcher.enqueue(0, [&] { runs += 'c'; });
  dispatcher.cancel(1);
  dispatcher.cancel(0);  // key 0 names no parameter: nothing to drop
  dispatcher.cancel(3);
  EXPECT_EQ(dispatcher.keys(), (std::vector<unsigned long>{2, 0}));
  dispatcher.waitEmpty();
  EXPECT_EQ(runs, "bc");
}

TEST(Dispatcher, DestructionDropsQueuedJobsUnrun) {
  // Declared outside the block so they can be checked after the dispatcher is gone. A count of 1
  // shows that both queued jobs were destroyed and not leaked.
  auto captured = std::make_shared<int>(0);
  bool ran = false;
  {
    ManualDispatcher dispatcher;
    dispatcher.enqueue(1, [captured, &ran] { ran = true; });
    dispatcher.enqueue(0, [captured, &ran] { ran = true; });
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(captured.use_count(), 1);
}

TEST(DefaultDispatcher, RunsJobsInOrderOnItsOwnThread) {
  parameter::ParameterManager manager(nullptr);
  // Filled without a lock: the jobs run one after another, and the test reads only after
  // waitDispatcherDone().
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 100; ++i) {
    manager.enqueue(0, [&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  manager.waitDispatcherDone();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(DefaultDispatcher, WaitDispatcherDoneReturnsAfterEarlierJobsRan) {
  parameter::ParameterManager manager(nullptr);
  Gate gate;
  std::atomic<bool> slowDone{false};
  manager.enqueue(0, [&] {
    gate.wait();
    slowDone = true;
  });
  // From here the job is running and no longer waiting in the queue, so the wait below must cover
  // a running job too.
  gate.waitEntered();
  // The gate needs another thread to open it, since this one may already be blocked in
  // waitDispatcherDone().
  std::thread opener([&] { gate.open(); });
  manager.waitDispatcherDone();
  EXPECT_TRUE(slowDone);
  opener.join();
}

TEST(DefaultDispatcher, DestroyingTheManagerRunsEveryQueuedJob) {
  Gate gate;
  std::atomic<int> ran{0};
  std::atomic<bool> lateRan{false};
  {
    parameter::ParameterManager manager(nullptr);
    manager.enqueue(0, [&] { gate.wait(); });
    gate.waitEntered();
    // i % 10 + 1 gives the keys 1 to 10. The held thread cannot take any of these jobs, so the
    // 1000 calls merge into ten entries; the 1000 with key 0 below all stay, hence 10 + 1000 runs.
    for (int i = 0; i < 1000; ++i) manager.enqueue(i % 10 + 1, [&] { ++ran; });
    for (int i = 0; i < 1000; ++i) manager.enqueue(0, [&] { ++ran; });
    // A job running during shutdown may still queue work; that lands behind the stop and is
    // dropped, but the call itself must be safe.
    manager.enqueue(0, [&] { manager.enqueue(0, [&] { lateRan = true; }); });
    // Opened just before the manager's destructor runs, so shutdown can begin with jobs still
    // queued. The gate and the counters are declared outside the block because those jobs use
    // them.
    gate.open();
  }
  EXPECT_EQ(ran, 10 + 1000);
  (void)lateRan.load();  // either outcome is fine, depending on when shutdown began
}

}  // namespace
