#pragma once
// A scope guard for clean-up that must run on every exit of a scope. The action runs when the
// guard goes out of scope; an exception from it is logged and dropped, so that clean-up never
// replaces the scope's own answer or failure. It holds the action itself (no std::function), so a
// guard never allocates and serves on the audio thread too.

#include <exception>
#include <utility>

#include "log/log.h"

namespace util {

template <typename Action>
class ScopeGuard {
 public:
  explicit ScopeGuard(Action action) : m_action(std::move(action)) {}
  ~ScopeGuard() {
    try {
      m_action();
    } catch (const std::exception& e) {
      ZLOG_ERROR("%s", e.what());
    } catch (...) {
      ZLOG_ERROR("%s", "Unknown exception in clean-up");
    }
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  Action m_action;
};

// const auto guard = util::onScopeExit([&] { ... });
template <typename Action>
ScopeGuard<Action> onScopeExit(Action action) {
  return ScopeGuard<Action>(std::move(action));
}

}  // namespace util
