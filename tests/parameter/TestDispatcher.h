#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "parameter/Dispatcher.h"

namespace testing_support {

// Runs jobs only when told to, on the calling thread, so tests see the queue as it stands.
class ManualDispatcher : public parameter::detail::Dispatcher {
 public:
  void notify() override { ++notifies; }
  void waitEmpty() override {
    while (runNext()) {
    }
  }
  bool runOne() { return runNext(); }

  std::vector<unsigned long> keys() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    std::vector<unsigned long> out;
    for (const Entry& entry : m_queue) out.push_back(entry.key);
    return out;
  }

  std::atomic<int> notifies{0};
};

// Holds a dispatcher thread until released.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_entered; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_open = false;
};

}  // namespace testing_support
