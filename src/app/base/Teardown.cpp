/*
 * Keeps process-wide hooks, each registered until its token is released, and runs them in
 * registration order.
 */
#include "app/base/Teardown.h"

#include <exception>
#include <map>
#include <mutex>

#include "log/log.h"

namespace teardown {

namespace {

// Held while hooks run, so a token released meanwhile waits for them.
std::recursive_mutex s_mutex;
std::map<unsigned long, std::function<void()>> s_hooks;
unsigned long s_next = 0;

}  // namespace

std::shared_ptr<void> add(std::function<void()> hook) {
  std::lock_guard<std::recursive_mutex> lock(s_mutex);
  const unsigned long id = ++s_next;
  s_hooks.emplace(id, std::move(hook));
  // The pointer is null, so it tests false, yet its deleter still runs when the last copy goes.
  return std::shared_ptr<void>(nullptr, [id](void*) {
    std::lock_guard<std::recursive_mutex> guard(s_mutex);
    s_hooks.erase(id);
  });
}

// Hooks stay registered, so a second call repeats them; one added by a running hook gets a higher
// id and runs in the same pass.
void run() {
  std::lock_guard<std::recursive_mutex> lock(s_mutex);
  for (const auto& [id, hook] : s_hooks) {
    try {
      if (hook) hook();
    } catch (const std::exception& e) {
      ZLOG_ERROR("Tear-down hook %lu failed: %s", id, e.what());
    } catch (...) {
      ZLOG_ERROR("Tear-down hook %lu failed", id);
    }
  }
}

}  // namespace teardown
