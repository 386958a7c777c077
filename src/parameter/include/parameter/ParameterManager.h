#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "parameter/Dispatcher.h"

namespace parameter {

class ParameterManager;

// What the manager sees of a parameter.
class ParameterBase {
 public:
  explicit ParameterBase(ParameterManager& manager);
  ParameterBase(const ParameterBase&) = delete;
  ParameterBase& operator=(const ParameterBase&) = delete;
  virtual ~ParameterBase();

  // Queues one call of every listener but `source` with the current value.
  virtual void sync(int source) = 0;
  // all: the same as sync(-1); otherwise calls the backend listener at once on this thread.
  virtual void syncBackends(bool all) = 0;

  // The parameter's own address: the dispatcher key of its jobs, never 0.
  unsigned long getParamId() const;

 protected:
  // Queues the job on the manager's dispatcher under getParamId().
  void notify(std::function<void()> job);

  ParameterManager& m_manager;
};

// Registry of every parameter of one owner, and owner of the dispatcher their jobs run on.
// Must outlive every parameter registered with it.
class ParameterManager {
 public:
  // Takes ownership of the dispatcher; with nullptr, a default dispatcher with its own worker
  // thread is created (a failed thread start throws std::system_error).
  explicit ParameterManager(detail::Dispatcher* dispatcher);
  ParameterManager(const ParameterManager&) = delete;
  ParameterManager& operator=(const ParameterManager&) = delete;
  // Destroys the dispatcher first; the default one runs every job queued so far.
  ~ParameterManager();

  // Called by a parameter's own constructor and destructor only.
  void addParameterBase(ParameterBase* parameter);
  void removeParameterBase(ParameterBase* parameter);

  // Both hold the registry lock while they call into the parameters, so a listener they run
  // directly must not create or destroy a parameter of this manager.
  void syncAll();
  void syncAllBackends();

  void enqueue(unsigned long key, std::function<void()> job);
  void cancel(unsigned long key);
  // Must not be called from a job running on the dispatcher.
  void waitDispatcherDone();

 private:
  std::mutex m_registryMutex;
  // Ordered by address, so the parameters of one owner object come in declaration order.
  std::set<ParameterBase*> m_registry;
  std::unique_ptr<detail::Dispatcher> m_dispatcher;
};

}  // namespace parameter
