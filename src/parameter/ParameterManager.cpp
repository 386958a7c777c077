#include "parameter/ParameterManager.h"

#include <condition_variable>
#include <future>
#include <thread>

namespace parameter {

namespace {

// The default dispatcher: runs the jobs on a worker thread of its own.
class DispatcherImpl : public detail::Dispatcher {
 public:
  DispatcherImpl() : m_thread([this] { worker(); }) {}

  // Every job queued before destruction began still runs; whatever is queued behind the stop job
  // (for example by those jobs) is dropped by the base.
  ~DispatcherImpl() override {
    enqueue(0, [this] { m_stop = true; });
    m_thread.join();
  }

  void waitEmpty() override {
    // Only the job owns the promise, so a barrier dropped unrun (queued behind the stop job of a
    // dispatcher being destroyed) breaks it and releases the waiter too.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    enqueue(0, [done = std::move(done)] { done->set_value(); });
    finished.wait();
  }

  void notify() override { m_wake.notify_one(); }

 private:
  void worker() {
    std::unique_lock<std::mutex> lock(m_queueMutex);
    while (!m_stop) {
      if (m_queue.empty()) {
        m_wake.wait(lock);
        continue;
      }
      runFront(lock);
    }
  }

  bool m_stop = false;  // written by the stop job, read by the worker: one thread only
  std::condition_variable m_wake;
  std::thread m_thread;
};

}  // namespace

ParameterBase::ParameterBase(ParameterManager& manager) : m_manager(manager) {}

ParameterBase::~ParameterBase() { m_manager.removeParameterBase(this); }

unsigned long ParameterBase::getParamId() const { return reinterpret_cast<unsigned long>(this); }

void ParameterBase::notify(std::function<void()> job) { m_manager.enqueue(getParamId(), std::move(job)); }

ParameterManager::ParameterManager(detail::Dispatcher* dispatcher) : m_dispatcher(dispatcher) {
  if (!m_dispatcher) m_dispatcher = std::make_unique<DispatcherImpl>();
}

ParameterManager::~ParameterManager() {
  // Jobs that run while the dispatcher shuts down may still set parameters, which queues on this
  // very dispatcher: keep the pointer valid until it is gone.
  m_dispatcher.get_deleter()(m_dispatcher.get());
  (void)m_dispatcher.release();
}

void ParameterManager::addParameterBase(ParameterBase* parameter) {
  std::lock_guard<std::mutex> lock(m_registryMutex);
  m_registry.insert(parameter);
}

void ParameterManager::removeParameterBase(ParameterBase* parameter) {
  std::lock_guard<std::mutex> lock(m_registryMutex);
  m_registry.erase(parameter);
}

void ParameterManager::syncAll() {
  std::lock_guard<std::mutex> lock(m_registryMutex);
  for (ParameterBase* parameter : m_registry) parameter->sync(-1);
}

void ParameterManager::syncAllBackends() {
  std::lock_guard<std::mutex> lock(m_registryMutex);
  for (ParameterBase* parameter : m_registry) parameter->syncBackends(false);
}

void ParameterManager::enqueue(unsigned long key, std::function<void()> job) {
  m_dispatcher->enqueue(key, std::move(job));
}

void ParameterManager::cancel(unsigned long key) { m_dispatcher->cancel(key); }

void ParameterManager::waitDispatcherDone() { m_dispatcher->waitEmpty(); }

}  // namespace parameter
