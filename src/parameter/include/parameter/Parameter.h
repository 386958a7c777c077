#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "parameter/ActiveSlot.h"
#include "parameter/Dispatcher.h"
#include "parameter/ParameterManager.h"

namespace zio {
namespace endpoint {
class OperationMode;
}  // namespace endpoint
}  // namespace zio

namespace parameter {
namespace detail {

// Whether a set changes the value: == for plain types (so a NaN always counts as a change),
// field-by-field message equality for protocol messages.
template <typename T>
bool valueEquals(const T& a, const T& b) {
  return a == b;
}
bool valueEquals(const zio::endpoint::OperationMode& a, const zio::endpoint::OperationMode& b);

}  // namespace detail

// A shared setting that several parts of the system write and listen to. Every change names its
// source, the id of the listener it is made for, so that the writer is not told about its own
// change; source -1 reaches every listener. Listeners run as a job on the manager's dispatcher
// with a copy of the value, and a pending job is replaced by a later change, so a burst of
// changes reaches each listener once with the latest value. Listener 0 is the backend listener,
// which syncBackends(false) also calls at once on the caller's thread.
//
// The value lock and the listener lock are recursive: a listener may read or set its own
// parameter and add or remove listeners on it.
template <typename T>
class Parameter : public ParameterBase {
 public:
  using Listener = std::function<void(const T&)>;

  // A listener registration that removes the listener when destroyed. Ids of 0 or below are
  // never removed, so a view can also just give access to the parameter (id -1). The parameter
  // must outlive its views.
  class View {
   public:
    View() = default;
    // Takes over a listener already registered under the id.
    View(Parameter* parameter, int id) : m_parameter(parameter), m_id(id) {}
    // Registers the listener; an empty function registers nothing and the id stays -1.
    View(Parameter* parameter, Listener listener) : m_parameter(parameter) {
      if (parameter && listener) m_id = parameter->addListener(std::move(listener));
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    View(View&& other) noexcept
        : m_parameter(std::exchange(other.m_parameter, nullptr)), m_id(std::exchange(other.m_id, -1)) {}
    View& operator=(View&& other) noexcept {
      if (this != &other) {
        release();
        m_parameter = std::exchange(other.m_parameter, nullptr);
        m_id = std::exchange(other.m_id, -1);
      }
      return *this;
    }
    ~View() { release(); }

    Parameter* get() const { return m_parameter; }
    Parameter* operator->() const { return m_parameter; }
    Parameter& operator*() const { return *m_parameter; }
    // The listener's id, also the source id of changes made on its behalf.
    int id() const { return m_id; }

   private:
    void release() {
      if (m_parameter && m_id > 0) m_parameter->removeListener(m_id);
      m_id = -1;
    }

    Parameter* m_parameter = nullptr;
    int m_id = -1;
  };

  // The backend listener becomes listener 0, also when it is empty. The pre-set hook sees every
  // value passed to set() before anything is stored; it may throw to refuse the value.
  Parameter(ParameterManager& manager, const T& initial, Listener backendListener, Listener preSetHook)
      : ParameterBase(manager), m_value(initial), m_preSetHook(std::move(preSetHook)) {
    m_listeners.emplace(0, std::make_shared<const Listener>(std::move(backendListener)));
    // Registered only once complete, so syncAll on another thread never sees a half-built object.
    m_manager.addParameterBase(this);
  }

  ~Parameter() override {
    m_manager.removeParameterBase(this);
    // A job still queued for this parameter would run against freed memory, or be merged into
    // the job of a new parameter built at the same address.
    m_manager.cancel(getParamId());
  }

  // Source 0 or above with an unchanged value notifies nobody once the parameter has been set;
  // a negative source, or the first set, always notifies.
  void set(int source, const T& value) {
    if (m_preSetHook) m_preSetHook(value);
    std::lock_guard<std::recursive_mutex> lock(m_valueMutex);
    if (source >= 0 && m_initialised && detail::valueEquals(m_value, value)) return;
    m_value = value;
    m_initialised = true;
    sync(source);
  }

  T get() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueMutex);
    return m_value;
  }

  // Ids are one more than the largest id registered at the time, so the first is 1 and the id of
  // a removed last listener is handed out again.
  int addListener(Listener listener) {
    std::lock_guard<std::recursive_mutex> lock(m_listenerMutex);
    const int id = m_listeners.rbegin()->first + 1;
    m_listeners.emplace(id, std::make_shared<const Listener>(std::move(listener)));
    return id;
  }

  void sync(int source) override {
    T value = get();
    notify([this, source, value = std::move(value)] { callListeners(source, value); });
  }

  void syncBackends(bool all) override {
    if (all) {
      sync(-1);
      return;
    }
    const T value = get();
    std::lock_guard<std::recursive_mutex> lock(m_listenerMutex);
    const std::shared_ptr<const Listener> backend = m_listeners.begin()->second;
    if (*backend) (*backend)(value);
  }

 private:
  using ListenerMap = std::map<int, std::shared_ptr<const Listener>>;

  void callListeners(int source, const T& value) {
    std::lock_guard<std::recursive_mutex> lock(m_listenerMutex);
    // A listener may remove itself or another listener while we walk, so walk a snapshot and
    // skip every entry that is gone (or was replaced) by the time its turn comes. The snapshot
    // also keeps a running listener's function alive if it removes itself.
    const std::vector<typename ListenerMap::value_type> snapshot(m_listeners.begin(), m_listeners.end());
    for (const auto& [id, listener] : snapshot) {
      if (id == source || !*listener) continue;
      const auto current = m_listeners.find(id);
      if (current == m_listeners.end() || current->second != listener) continue;
      (*listener)(value);
    }
  }

  void removeListener(int id) {
    std::shared_ptr<const Listener> removed;  // destroyed after the lock is released
    std::lock_guard<std::recursive_mutex> lock(m_listenerMutex);
    const auto it = m_listeners.find(id);
    if (it == m_listeners.end()) return;
    removed = std::move(it->second);
    m_listeners.erase(it);
  }

  bool m_initialised = false;
  T m_value;
  mutable std::recursive_mutex m_valueMutex;
  ListenerMap m_listeners;
  std::recursive_mutex m_listenerMutex;
  const Listener m_preSetHook;
};

}  // namespace parameter
