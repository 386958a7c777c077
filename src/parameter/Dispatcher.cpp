#include "parameter/Dispatcher.h"

#include <algorithm>

namespace parameter {
namespace detail {

Dispatcher::~Dispatcher() = default;

void Dispatcher::enqueue(unsigned long key, std::function<void()> job) {
  std::unique_lock<std::mutex> lock(m_queueMutex);
  if (key != 0) {
    for (Entry& entry : m_queue) {
      if (entry.key != key) continue;
      // The pending job keeps its place and delivers the newer state; the old job is dropped
      // unrun, outside the lock in case its captures do work when destroyed.
      std::swap(entry.job, job);
      lock.unlock();
      return;
    }
  }
  m_queue.push_back(Entry{key, std::move(job)});
  lock.unlock();
  notify();
}

void Dispatcher::cancel(unsigned long key) {
  if (key == 0) return;
  std::vector<std::function<void()>> dropped;  // destroyed after the lock is released
  std::unique_lock<std::mutex> lock(m_queueMutex);
  for (;;) {
    const auto it = std::find_if(m_queue.begin(), m_queue.end(), [key](const Entry& e) { return e.key == key; });
    if (it != m_queue.end()) {
      dropped.push_back(std::move(it->job));
      m_queue.erase(it);
    }
    if (!runningElsewhere(key)) break;
    // The running job may queue another one for the same key before it ends: look again.
    m_jobDone.wait(lock);
  }
}

bool Dispatcher::runNext() {
  std::unique_lock<std::mutex> lock(m_queueMutex);
  if (m_queue.empty()) return false;
  runFront(lock);
  return true;
}

void Dispatcher::runFront(std::unique_lock<std::mutex>& lock) {
  Entry entry = std::move(m_queue.front());
  m_queue.pop_front();
  m_running.emplace_back(entry.key, std::this_thread::get_id());

  struct Finish {
    Dispatcher& dispatcher;
    std::unique_lock<std::mutex>& lock;
    std::function<void()>& job;
    ~Finish() {
      job = nullptr;  // the job's captures go before a canceller may free what they point at
      lock.lock();
      dispatcher.m_running.pop_back();
      dispatcher.m_jobDone.notify_all();
    }
  } finish{*this, lock, entry.job};

  lock.unlock();
  entry.job();
}

bool Dispatcher::runningElsewhere(unsigned long key) const {
  const std::thread::id self = std::this_thread::get_id();
  return std::any_of(m_running.begin(), m_running.end(),
                     [&](const auto& running) { return running.first == key && running.second != self; });
}

}  // namespace detail
}  // namespace parameter
