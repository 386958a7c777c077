#pragma once
#include <deque>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

namespace parameter {
namespace detail {

// The job queue behind the parameters' listener calls. Jobs run one at a time, in queue order,
// on whatever thread the concrete dispatcher chooses. A job queued under a non-zero key replaces
// the job still pending under the same key, in place, so a burst of changes to one parameter
// costs one job carrying the latest value. Key 0 is never coalesced.
//
// A concrete dispatcher implements notify() (called after enqueue appended an entry; it must
// arrange for the queue to be drained) and waitEmpty() (returns once the jobs queued before the
// call have run), and runs the jobs through runNext() or runFront(), which take each job out
// under the queue lock and run it with the lock released. Once a dispatcher is destroyed no job
// runs any more; jobs still queued are dropped.
class Dispatcher {
 public:
  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Drops every queued job without running it.
  virtual ~Dispatcher();

  // Must not be called from a job running on this dispatcher.
  virtual void waitEmpty() = 0;
  virtual void notify() = 0;

  void enqueue(unsigned long key, std::function<void()> job);

  // Drops the job queued under the key, and when a job of that key is running on another
  // thread, waits until it has finished (dropping whatever it queues for the same key). After
  // this returns, nothing queued so far under the key runs. A parameter calls this before it
  // goes away, so no listener job ever touches a destroyed parameter.
  void cancel(unsigned long key);

 protected:
  struct Entry {
    unsigned long key;
    std::function<void()> job;
  };

  // Runs the front job, if any; false when the queue was empty.
  bool runNext();

  // Runs the front job. The lock must hold the queue lock and the queue must not be empty; the
  // lock is released while the job runs and held again when this returns (also when it throws).
  void runFront(std::unique_lock<std::mutex>& lock);

  std::mutex m_queueMutex;
  std::deque<Entry> m_queue;

 private:
  bool runningElsewhere(unsigned long key) const;

  // Keys of the jobs running right now with their threads; more than one only when a job runs
  // the dispatcher's queue again from inside (a nested message loop).
  std::vector<std::pair<unsigned long, std::thread::id>> m_running;
  std::condition_variable m_jobDone;
};

}  // namespace detail
}  // namespace parameter
