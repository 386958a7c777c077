#pragma once
// A scope guard for clean-up that must run on every exit of a long-running call: it runs its
// action when it goes out of scope, and an exception from the action is logged and dropped, so
// the clean-up never replaces the call's own answer.

#include <exception>
#include <functional>
#include <utility>

#include "log/log.h"

namespace util {

class deferrer {
 public:
  explicit deferrer(std::function<void()> action) : m_action(std::move(action)) {}
  ~deferrer() {
    if (!m_action) return;
    try {
      m_action();
    } catch (const std::exception& e) {
      ZLOG_ERROR("%s", e.what());
    } catch (...) {
      ZLOG_ERROR("%s", "Unknown exception in clean-up");
    }
  }
  deferrer(const deferrer&) = delete;
  deferrer& operator=(const deferrer&) = delete;

 private:
  std::function<void()> m_action;
};

}  // namespace util
