/*
 * Runs the parameter listener jobs on the message thread, one per async update, and asks for
 * another update as long as a job was run. Called on another thread, waitEmpty runs nothing itself
 * and polls until nothing is queued, running or pending.
 */
#include "app/model/DispatcherImpl.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "log/log.h"

namespace plugindata {

void DispatcherImpl::notify() { triggerAsyncUpdate(); }

bool DispatcherImpl::runOne() {
  // Raised before runNext, so waitEmpty on another thread keeps waiting while a job is under way.
  ++m_jobsRunning;
  // Stays true when a job throws, so the callers go on to the jobs behind it.
  bool ran = true;
  try {
    ran = runNext();
  } catch (const std::bad_function_call&) {
    ZLOG_ERROR("A parameter listener job was empty");
  } catch (const std::exception& e) {
    ZLOG_ERROR("A parameter listener job failed: %s", e.what());
  } catch (...) {
    ZLOG_ERROR("A parameter listener job failed with an unknown exception");
  }
  --m_jobsRunning;
  return ran;
}

void DispatcherImpl::handleAsyncUpdate() {
  ++m_turns;
  if (runOne()) notify();
}

void DispatcherImpl::waitEmpty() {
  if (juce::MessageManager::existsAndIsCurrentThread()) {
    while (runOne()) {
    }
    return;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      if (m_queue.empty() && m_jobsRunning.load() == 0 && !isUpdatePending()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace plugindata
