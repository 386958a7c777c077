/*
 * Checks Parameter<T>, a stored value that reports changes through the manager's job queue. set()
 * passes the value to the pre-set hook, stores it and, if listeners need telling, queues a job
 * keyed by the parameter. That job calls the backend, listener 0, and then the added listeners
 * with the latest value, leaving out the source of the last set. Tests on the ParameterTest
 * fixture deliver nothing until runJobs(); those named ParameterDefaultDispatcher use the
 * manager's own thread to check destruction and concurrent use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestDispatcher.h"
#include "parameter/Parameter.h"
#include "zio/endpoint/operation_mode.pb.h"

using parameter::Parameter;
using parameter::ParameterManager;
using testing_support::Gate;
using testing_support::ManualDispatcher;

namespace {

// Collects listener calls as (listener id, value).
template <typename T>
class Calls {
 public:
  // The returned function keeps a pointer to this object, so a Calls must outlive the parameters
  // it listens to. The tests declare it before them for that reason. The id is only a label for
  // the record and need not be the id the parameter gives the listener.
  std::function<void(const T&)> listener(int id) {
    return [this, id](const T& value) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.emplace_back(id, value);
    };
  }
  // Empties the record as it hands it over, so each check covers only the calls since the previous
  // take().
  std::vector<std::pair<int, T>> take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_calls, {});
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<int, T>> m_calls;
};

using IntCalls = std::vector<std::pair<int, int>>;

class ParameterTest : public ::testing::Test {
 protected:
  // With the manual dispatcher this drains the queue on the test's thread, so listeners have
  // finished when it returns.
  void runJobs() { manager.waitDispatcherDone(); }

  // Must stay above manager, whose initializer reads it: members are initialized in the order of
  // their declaration.
  ManualDispatcher* dispatcher = new ManualDispatcher;  // owned by the manager
  ParameterManager manager{dispatcher};
};

// With runAfter false the job stays queued, so the next step's set() merges into it; that is how
// the cases build a burst.
struct SetStep {
  int source;
  int value;
  bool runAfter;
};

struct SetCase {
  std::string name;
  std::vector<SetStep> steps;
  IntCalls expected;
};

// Initial value 7; listener 0 is the backend, listeners 1 and 2 were added.
TEST_F(ParameterTest, SetNotifiesEveryListenerButTheSource) {
  // In the burst, listener 1 sets 8 and listener 2 sets 9 before the job runs. One delivery of 9
  // follows, and listener 1 gets it although it wrote earlier, because only the last source is
  // left out. In the last case the value returns to 7, but the job queued for 8 stays and delivers
  // 7.
  const std::vector<SetCase> cases = {
      {"first set notifies even when the value is unchanged", {{1, 7, true}}, {{0, 7}, {2, 7}}},
      {"an unchanged set from a listener notifies nobody", {{1, 7, true}, {2, 7, true}}, {{0, 7}, {2, 7}}},
      {"source -1 notifies everyone, also when unchanged",
       {{1, 8, true}, {-1, 8, true}},
       {{0, 8}, {2, 8}, {0, 8}, {1, 8}, {2, 8}}},
      {"source 0 leaves out the backend", {{0, 5, true}}, {{1, 5}, {2, 5}}},
      {"a source that is no listener leaves out nobody", {{42, 5, true}}, {{0, 5}, {1, 5}, {2, 5}}},
      {"a burst delivers the latest value and leaves out only the latest source",
       {{1, 8, false}, {2, 9, true}},
       {{0, 9}, {1, 9}}},
      {"a burst back to the stored value still delivers it", {{1, 8, false}, {1, 7, true}}, {{0, 7}, {2, 7}}},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    Calls<int> calls;
    Parameter<int> p(manager, 7, calls.listener(0), nullptr);
    // The steps name their sources by these ids, so the cases mean nothing if the numbering
    // differs.
    ASSERT_EQ(p.addListener(calls.listener(1)), 1);
    ASSERT_EQ(p.addListener(calls.listener(2)), 2);
    for (const SetStep& step : c.steps) {
      p.set(step.source, step.value);
      if (step.runAfter) runJobs();
    }
    EXPECT_EQ(calls.take(), c.expected);
    EXPECT_EQ(p.get(), c.steps.back().value);
  }
}

// Parameter a is queued first, and its later sets only replace that job, so it still runs ahead of
// b and delivers 3, never 1 or 2. Sources 3 and 5 are no listeners here, so the backend is told.
TEST_F(ParameterTest, BurstOfSetsQueuesOneJobAtTheFirstPlace) {
  std::vector<std::string> order;
  Parameter<int> a(
      manager, 0, [&](const int& v) { order.push_back("a" + std::to_string(v)); }, nullptr);
  Parameter<int> b(
      manager, 0, [&](const int& v) { order.push_back("b" + std::to_string(v)); }, nullptr);
  a.set(3, 1);
  b.set(3, 1);
  a.set(5, 2);
  a.set(5, 3);
  EXPECT_EQ(dispatcher->keys(), (std::vector<unsigned long>{a.getParamId(), b.getParamId()}));
  runJobs();
  EXPECT_EQ(order, (std::vector<std::string>{"a3", "b1"}));
}

// The hook runs before the value is stored and its exception reaches the caller of set(). After -3
// is refused, the value is still 4 and the backend has heard only of 4.
TEST_F(ParameterTest, PreSetHookSeesEveryValueAndCanRefuseIt) {
  std::vector<int> seen;
  Calls<int> calls;
  Parameter<int> p(manager, 0, calls.listener(0), [&](const int& v) {
    seen.push_back(v);
    if (v < 0) throw std::invalid_argument("negative");
  });
  p.set(1, 4);
  p.set(1, 4);  // unchanged: hook runs, nobody is told
  EXPECT_THROW(p.set(-1, -3), std::invalid_argument);
  runJobs();
  EXPECT_EQ(seen, (std::vector<int>{4, 4, -3}));
  EXPECT_EQ(p.get(), 4);
  EXPECT_EQ(calls.take(), (IntCalls{{0, 4}}));
}

TEST_F(ParameterTest, FloatNaNAlwaysCountsAsAChange) {
  int calls = 0;
  Parameter<float> p(
      manager, 0.0f, [&](const float&) { ++calls; }, nullptr);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < 3; ++i) {
    p.set(1, nan);
    runJobs();
  }
  p.set(1, 0.5f);
  runJobs();
  p.set(1, 0.5f);
  runJobs();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(p.get(), 0.5f);
}

zio::endpoint::OperationMode mode(bool gain, bool delay, bool filtering, bool measure, bool streaming) {
  zio::endpoint::OperationMode m;
  m.set_gain_enabled(gain);
  m.set_delay_enabled(delay);
  m.set_filtering_enabled(filtering);
  m.set_measure_enabled(measure);
  m.set_streaming_enabled(streaming);
  return m;
}

TEST_F(ParameterTest, OperationModeChangesOnlyWhenSomeFieldDiffers) {
  const auto base = mode(true, true, true, false, false);
  struct Case {
    std::string name;
    zio::endpoint::OperationMode next;
    bool notifies;
  };
  // Each case after the first flips exactly one field of base, so a field left out of the
  // comparison shows up under its own name.
  const std::vector<Case> cases = {
      {"an equal message built separately", mode(true, true, true, false, false), false},
      {"gain", mode(false, true, true, false, false), true},
      {"delay", mode(true, false, true, false, false), true},
      {"filtering", mode(true, true, false, false, false), true},
      {"measure only, which the processing ignores", mode(true, true, true, true, false), true},
      {"streaming", mode(true, true, true, false, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls<zio::endpoint::OperationMode> calls;
    Parameter<zio::endpoint::OperationMode> p(manager, {}, calls.listener(0), nullptr);
    // The first set notifies whatever its value, so it is delivered and thrown away here. What
    // follows then depends only on comparing next with base.
    p.set(1, base);
    runJobs();
    calls.take();
    p.set(1, c.next);
    runJobs();
    const auto got = calls.take();
    ASSERT_EQ(got.size(), c.notifies ? 1u : 0u);
    if (c.notifies) {
      // Generated protobuf messages have no operator==, so the serialized bytes are compared
      // instead.
      EXPECT_EQ(got[0].second.SerializeAsString(), c.next.SerializeAsString());
    }
  }
}

// The first two sets merge into one delivery of 2, and the third changes nothing. Going back to -1
// is a change like any other, so exactly two calls arrive.
TEST_F(ParameterTest, ActiveSlotStartsUnchosenAndComparesByIndex) {
  EXPECT_EQ(ActiveSlot{}.index, -1);
  Calls<ActiveSlot> calls;
  Parameter<ActiveSlot> p(manager, ActiveSlot{}, calls.listener(0), nullptr);
  p.set(1, ActiveSlot{2});
  p.set(1, ActiveSlot{2});
  runJobs();
  p.set(1, ActiveSlot{2});
  runJobs();
  p.set(1, ActiveSlot{-1});
  runJobs();
  const auto got = calls.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second.index, 2);
  EXPECT_EQ(got[1].second.index, -1);
}

// A new id is the largest registered one plus one. Once 2 is removed it is given out again; once 1
// is removed the largest is still 2, so the next id is 3 and the gap at 1 stays open.
TEST_F(ParameterTest, ListenerIdsFollowTheLargestRegisteredId) {
  Parameter<int> p(manager, 0, nullptr, nullptr);
  auto v1 = std::make_unique<Parameter<int>::View>(&p, [](const int&) {});
  auto v2 = std::make_unique<Parameter<int>::View>(&p, [](const int&) {});
  EXPECT_EQ(v1->id(), 1);
  EXPECT_EQ(v2->id(), 2);
  v2.reset();
  Parameter<int>::View again(&p, [](const int&) {});
  EXPECT_EQ(again.id(), 2);
  v1.reset();
  EXPECT_EQ(p.addListener([](const int&) {}), 3);
}

TEST_F(ParameterTest, ViewsRemoveOnlyPositiveIds) {
  Calls<int> calls;
  Parameter<int> p(manager, 0, calls.listener(0), nullptr);
  const int id = p.addListener(calls.listener(1));
  // Id 0 is the backend's, so a view that removed it on destruction would cut the backend off. The
  // set(-1, 1) further down proves that both listeners survived these views.
  for (int viewId : {0, -1, -5}) {
    Parameter<int>::View view(&p, viewId);
    EXPECT_EQ(view->get(), 0);  // a view without a listener still gives access
  }
  {
    // An empty function is not registered at all; the view gets -1 and so has nothing to remove.
    Parameter<int>::View empty(&p, Parameter<int>::Listener{});
    EXPECT_EQ(empty.id(), -1);
  }
  p.set(-1, 1);
  runJobs();
  EXPECT_EQ(calls.take(), (IntCalls{{0, 1}, {1, 1}}));

  {
    Parameter<int>::View owner(&p, id);
    // Moving hands over the duty to remove the listener. The source drops to -1, so the listener
    // is removed once, when moved goes out of scope.
    Parameter<int>::View moved(std::move(owner));
    EXPECT_EQ(owner.id(), -1);
  }
  p.set(-1, 2);
  runJobs();
  EXPECT_EQ(calls.take(), (IntCalls{{0, 2}}));
}

TEST_F(ParameterTest, SyncBackendsCallsTheBackendAtOnceOrQueuesForEveryone) {
  Calls<int> calls;
  std::thread::id backendThread;
  Parameter<int> p(
      manager, 3,
      [&](const int& v) {
        backendThread = std::this_thread::get_id();
        calls.listener(0)(v);
      },
      nullptr);
  p.addListener(calls.listener(1));

  // With false the backend is called directly, on this thread and without a job; the added
  // listener hears nothing.
  p.syncBackends(false);
  EXPECT_TRUE(dispatcher->keys().empty());
  EXPECT_EQ(calls.take(), (IntCalls{{0, 3}}));
  EXPECT_EQ(backendThread, std::this_thread::get_id());

  // With true nothing is called yet: a job is queued that tells the backend and the added
  // listeners alike, though the value has not changed.
  p.syncBackends(true);
  EXPECT_TRUE(calls.take().empty());
  runJobs();
  EXPECT_EQ(calls.take(), (IntCalls{{0, 3}, {1, 3}}));

  Parameter<int> noBackend(manager, 1, nullptr, nullptr);
  noBackend.addListener(calls.listener(1));
  // Without a backend the direct sync does nothing, and the added listener is not called in its
  // stead.
  noBackend.syncBackends(false);
  runJobs();
  EXPECT_TRUE(calls.take().empty());
}

TEST_F(ParameterTest, ManagerSyncsEveryParameterInDeclarationOrder) {
  std::vector<std::string> order;
  // Members are constructed in the order of their declaration, so the parameters join the manager
  // as first, second, third. Both ways of syncing must keep that order, since it decides which
  // backend is set up before which.
  struct Owner {
    Owner(ParameterManager& m, std::vector<std::string>& order)
        : first(
              m, 1, [&](const int&) { order.push_back("first"); }, nullptr),
          second(
              m, true, [&](const bool&) { order.push_back("second"); }, nullptr),
          third(
              m, 0.5f, [&](const float&) { order.push_back("third"); }, nullptr) {}
    Parameter<int> first;
    Parameter<bool> second;
    Parameter<float> third;
  };
  auto owner = std::make_unique<Owner>(manager, order);
  const std::vector<std::string> declared = {"first", "second", "third"};

  manager.syncAllBackends();
  EXPECT_EQ(order, declared);
  EXPECT_TRUE(dispatcher->keys().empty());

  order.clear();
  manager.syncAll();
  EXPECT_TRUE(order.empty());
  runJobs();
  EXPECT_EQ(order, declared);

  // Destroyed parameters must leave the manager's list, or syncAll() would reach freed objects;
  // the empty queue shows that none was visited.
  owner.reset();
  manager.syncAll();
  EXPECT_TRUE(dispatcher->keys().empty());
}

// On the first change listener 1 removes itself and listener 2 before the walk reaches 2, so 2 is
// skipped. Listener 3 is still called and adds 9, which has to wait. The second change then finds
// only the backend and 9.
TEST_F(ParameterTest, ListenerMayRemoveItselfOrAnotherDuringTheWalk) {
  Calls<int> calls;
  Parameter<int> p(manager, 0, calls.listener(0), nullptr);
  std::unique_ptr<Parameter<int>::View> self, other, last;
  auto owned = std::make_shared<std::string>("kept alive while running");
  self = std::make_unique<Parameter<int>::View>(&p, [&, owned](const int& v) {
    self.reset();                                // destroys the running listener's own registration
    calls.listener(owned->empty() ? -1 : 1)(v);  // reads a capture after self-removal
    other.reset();
  });
  other = std::make_unique<Parameter<int>::View>(&p, calls.listener(2));
  last = std::make_unique<Parameter<int>::View>(&p, [&](const int& v) {
    calls.listener(3)(v);
    p.addListener(calls.listener(9));  // added mid-walk: first called on the next change
  });
  // The listener now holds the only reference to the string. Unless the walk keeps the running
  // function alive, self.reset() would free the string before the listener reads it.
  owned.reset();

  p.set(-1, 1);
  runJobs();
  EXPECT_EQ(calls.take(), (IntCalls{{0, 1}, {1, 1}, {3, 1}}));
  last.reset();
  p.set(-1, 2);
  runJobs();
  EXPECT_EQ(calls.take(), (IntCalls{{0, 2}, {9, 2}}));
}

// A parameter's id, used as its job key, is its address. Placement new puts a second parameter at
// the address of the first, the one case where a leftover job would swallow the new one's.
TEST_F(ParameterTest, DestroyedParameterLeavesNoJobBehind) {
  Calls<int> calls;
  alignas(Parameter<int>) unsigned char storage[sizeof(Parameter<int>)];
  // The labels 100 and 101 would give away any call made on behalf of the destroyed parameter.
  auto* dead = new (storage) Parameter<int>(manager, 0, calls.listener(100), nullptr);
  dead->addListener(calls.listener(101));
  dead->set(-1, 1);
  ASSERT_EQ(dispatcher->keys().size(), 1u);
  dead->~Parameter<int>();
  EXPECT_TRUE(dispatcher->keys().empty());

  // A new parameter at the same address must get its own job, not a merge into the old one.
  auto* fresh = new (storage) Parameter<int>(manager, 0, calls.listener(0), nullptr);
  ASSERT_EQ(fresh->getParamId(), reinterpret_cast<unsigned long>(static_cast<parameter::ParameterBase*>(dead)));
  fresh->set(-1, 2);
  // One notify for each parameter: the second job was appended as an entry of its own, not merged.
  EXPECT_EQ(dispatcher->notifies, 2);
  runJobs();
  EXPECT_EQ(calls.take(), (IntCalls{{0, 2}}));
  fresh->~Parameter<int>();
}

TEST(ParameterDefaultDispatcher, DestroyingAParameterWithAQueuedJobIsClean) {
  ParameterManager manager(nullptr);
  Gate gate;
  manager.enqueue(0, [&] { gate.wait(); });
  gate.waitEntered();
  std::atomic<int> calls{0};
  // The dispatcher thread is stuck in the gate, so each parameter queues its job and is destroyed
  // before that job could start. No listener may be called once the gate opens.
  for (int i = 0; i < 50; ++i) {
    // Strings this long normally live on the heap, so a job that outlived its parameter would read
    // freed memory, which a sanitizer can report.
    auto p = std::make_unique<Parameter<std::string>>(
        manager, std::string(64, 'x'), [&](const std::string&) { ++calls; }, nullptr);
    p->addListener([&](const std::string&) { ++calls; });
    p->set(-1, std::string(100, 'y'));
  }
  gate.open();
  manager.waitDispatcherDone();
  EXPECT_EQ(calls, 0);
}

// Destroying a parameter must block while its own job is running, because the listener may still
// use the parameter. The delete goes through a raw pointer, so p is released at the end to avoid
// deleting twice.
TEST(ParameterDefaultDispatcher, DestructorWaitsForItsRunningJob) {
  ParameterManager manager(nullptr);
  Gate gate;
  auto p = std::make_unique<Parameter<int>>(manager, 0, nullptr, nullptr);
  std::atomic<int> seen{0};
  p->addListener([&](const int&) {
    gate.wait();
    seen = p->get();  // touches the parameter after the owner asked to destroy it
  });
  p->set(-1, 5);
  gate.waitEntered();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    // Destroy through a raw pointer: p itself stays readable by the listener until delete ends.
    Parameter<int>* raw = p.get();
    delete raw;
    destroyed = true;
  });
  // Gives the other thread time to reach the destructor. If it is slow to start, destroyed is
  // still false, so the delay can weaken the check but not make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed);
  gate.open();
  destroyer.join();
  EXPECT_EQ(seen, 5);
  (void)p.release();
}

TEST(ParameterDefaultDispatcher, ConcurrentWritersAndViewsDeliverTheLastValue) {
  ParameterManager manager(nullptr);
  std::atomic<int> lastSeen{-1};
  std::atomic<int> backendCalls{0};
  Parameter<int> p(
      manager, 0,
      [&](const int& v) {
        ++backendCalls;
        lastSeen = v;
      },
      nullptr);
  std::atomic<bool> stop{false};
  // Adds and removes a listener without pause, so the listener list keeps changing while jobs walk
  // it. The listener also calls p.get() from inside a walk.
  std::thread churn([&] {
    while (!stop) {
      Parameter<int>::View view(&p, [&](const int& v) {
        (void)p.get();
        (void)v;
      });
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // i stays below 100000, so each writer has its own range of values: writer 2 sets 200000 to
      // 219999.
      for (int i = 0; i < 20000; ++i) p.set(w + 1, w * 100000 + i);
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  churn.join();
  // Set only after the other threads have joined, so nothing can follow it. Source -1 forces a
  // delivery and leaves nobody out, so the backend must end on 123.
  p.set(-1, 123);
  manager.waitDispatcherDone();
  EXPECT_EQ(lastSeen, 123);
  // Sets that arrive while a job is waiting merge into it, so the number of backend calls varies
  // from run to run and only a lower bound can be checked.
  EXPECT_GT(backendCalls, 0);
}

}  // namespace
