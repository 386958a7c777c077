#include "app/model/DispatcherImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "appsupport/MessageThread.h"
#include "support/TestSupport.h"

namespace {

using apptest::messageThread;
using Clock = std::chrono::steady_clock;

// What the jobs saw: their tag, their thread and the dispatcher's turn count while they ran.
struct Record {
  int tag;
  std::thread::id thread;
  std::size_t turn;
};

struct Recorder {
  std::function<void()> job(plugindata::DispatcherImpl& dispatcher, int tag) {
    return [this, &dispatcher, tag] {
      std::lock_guard<std::mutex> guard(mutex);
      records.push_back({tag, std::this_thread::get_id(), dispatcher.turns()});
    };
  }
  std::vector<Record> get() {
    std::lock_guard<std::mutex> guard(mutex);
    return records;
  }
  std::mutex mutex;
  std::vector<Record> records;
};

// Holds the message thread inside a job until released, so that work queued meanwhile waits.
class MessageThreadGate {
 public:
  MessageThreadGate() {
    std::promise<void> entered;
    auto inside = entered.get_future();
    messageThread().post([this, &entered] {
      entered.set_value();
      m_release.get_future().wait();
    });
    inside.wait();
  }
  ~MessageThreadGate() { open(); }
  void open() {
    if (!m_opened.exchange(true)) m_release.set_value();
  }

 private:
  std::promise<void> m_release;
  std::atomic<bool> m_opened{false};
};

// The message thread runs before any dispatcher exists, as in the application.
class DispatcherImplTest : public ::testing::Test {
 protected:
  void SetUp() override { messageThread(); }
};

// Destroys the dispatcher on the message thread, as the model's destructor does.
void destroyOnMessageThread(std::unique_ptr<plugindata::DispatcherImpl>& dispatcher) {
  messageThread().run([&] { dispatcher.reset(); });
}

TEST_F(DispatcherImplTest, RunsQueuedJobsInOrderOnTheMessageThreadOneJobPerTurn) {
  auto dispatcher = std::make_unique<plugindata::DispatcherImpl>();
  Recorder recorder;
  std::thread producer([&] {
    for (int tag = 1; tag <= 3; ++tag)
      dispatcher->enqueue(static_cast<unsigned long>(tag), recorder.job(*dispatcher, tag));
  });
  producer.join();
  dispatcher->waitEmpty();
  const auto records = recorder.get();
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].tag, int(i) + 1);
    EXPECT_EQ(records[i].thread, messageThread().id());
    if (i > 0) {
      EXPECT_GT(records[i].turn, records[i - 1].turn) << "two jobs ran in one turn";
    }
  }
  destroyOnMessageThread(dispatcher);
}

TEST_F(DispatcherImplTest, JobQueuedUnderAWaitingKeyReplacesItInPlace) {
  auto dispatcher = std::make_unique<plugindata::DispatcherImpl>();
  Recorder recorder;
  {
    MessageThreadGate gate;
    dispatcher->enqueue(7, recorder.job(*dispatcher, 1));
    dispatcher->enqueue(8, recorder.job(*dispatcher, 2));
    dispatcher->enqueue(7, recorder.job(*dispatcher, 3));  // replaces 1, keeps its place before 2
    dispatcher->enqueue(0, recorder.job(*dispatcher, 4));  // key 0 never coalesces
    dispatcher->enqueue(0, recorder.job(*dispatcher, 5));
  }
  dispatcher->waitEmpty();
  std::vector<int> tags;
  for (const Record& r : recorder.get()) tags.push_back(r.tag);
  EXPECT_EQ(tags, (std::vector<int>{3, 2, 4, 5}));
  destroyOnMessageThread(dispatcher);
}

// waitEmpty returns soon after the last job, and never while a job is still running (the job is
// out of the queue by then).
TEST_F(DispatcherImplTest, WaitEmptyReturnsShortlyAfterTheLastJobAndNotBefore) {
  auto dispatcher = std::make_unique<plugindata::DispatcherImpl>();
  std::vector<double> delaysMs;
  for (int trial = 0; trial < 7; ++trial) {
    std::atomic<bool> finished{false};
    Clock::time_point end;
    dispatcher->enqueue(0, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      end = Clock::now();
      finished = true;
    });
    dispatcher->waitEmpty();
    const Clock::time_point returned = Clock::now();
    ASSERT_TRUE(finished.load()) << "waitEmpty returned while the job ran";
    delaysMs.push_back(std::chrono::duration<double, std::milli>(returned - end).count());
  }
  // The median, so that one trial descheduled on a loaded machine does not decide.
  std::sort(delaysMs.begin(), delaysMs.end());
  EXPECT_LE(delaysMs[delaysMs.size() / 2], 20.0);
  destroyOnMessageThread(dispatcher);
}

// A job that queues another one (as a listener setting a parameter does) is waited for too.
TEST_F(DispatcherImplTest, WaitEmptyCoversJobsQueuedByJobs) {
  auto dispatcher = std::make_unique<plugindata::DispatcherImpl>();
  std::atomic<int> depth{0};
  std::function<void()> chain = [&] {
    if (++depth < 5) dispatcher->enqueue(0, chain);
  };
  dispatcher->enqueue(0, chain);
  dispatcher->waitEmpty();
  EXPECT_EQ(depth.load(), 5);
  destroyOnMessageThread(dispatcher);
}

TEST_F(DispatcherImplTest, DestroyedDispatcherRunsNoQueuedJob) {
  auto dispatcher = std::make_unique<plugindata::DispatcherImpl>();
  std::atomic<int> ran{0};
  messageThread().run([&] {
    for (int i = 0; i < 3; ++i) dispatcher->enqueue(static_cast<unsigned long>(i + 1), [&] { ++ran; });
    dispatcher.reset();  // the update for those jobs is still on its way
  });
  messageThread().settle();
  messageThread().settle();
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(DispatcherImplTest, FailingJobIsLoggedAndTheNextOneStillRuns) {
  testsupport::LogCapture log;
  auto dispatcher = std::make_unique<plugindata::DispatcherImpl>();
  std::atomic<bool> after{false};
  dispatcher->enqueue(1, [] { throw std::runtime_error("boom"); });
  dispatcher->enqueue(2, std::function<void()>());
  dispatcher->enqueue(3, [] { throw 42; });
  dispatcher->enqueue(4, [&] { after = true; });
  dispatcher->waitEmpty();
  EXPECT_TRUE(after.load());
  EXPECT_TRUE(log.has(zolva::log::ERROR, "A parameter listener job failed: boom", "runOne"));
  EXPECT_TRUE(log.has(zolva::log::ERROR, "A parameter listener job was empty"));
  EXPECT_TRUE(log.has(zolva::log::ERROR, "A parameter listener job failed with an unknown exception"));
  destroyOnMessageThread(dispatcher);
}

// Once the queue is empty the dispatcher asks for no further turns: the message thread idles.
TEST_F(DispatcherImplTest, IdleDispatcherMakesNoTurns) {
  auto dispatcher = std::make_unique<plugindata::DispatcherImpl>();
  for (int i = 0; i < 20; ++i) dispatcher->enqueue(0, [] {});
  dispatcher->waitEmpty();
  messageThread().settle();
  const std::size_t turns = dispatcher->turns();
  // At most one per job and one per trigger that found its job already taken.
  EXPECT_LE(turns, 41u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  messageThread().settle();
  EXPECT_EQ(dispatcher->turns(), turns);
  destroyOnMessageThread(dispatcher);
}

// On the message thread waiting would never end; the jobs run in place instead.
TEST_F(DispatcherImplTest, WaitEmptyOnTheMessageThreadRunsTheJobsInPlace) {
  auto dispatcher = std::make_unique<plugindata::DispatcherImpl>();
  std::vector<int> order;
  messageThread().run([&] {
    dispatcher->enqueue(1, [&] { order.push_back(1); });
    dispatcher->enqueue(2, [&] { order.push_back(2); });
    dispatcher->waitEmpty();
    order.push_back(0);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
  destroyOnMessageThread(dispatcher);
}

}  // namespace
