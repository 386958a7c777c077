#pragma once
// The model's parameter dispatcher: listener jobs run on the JUCE message thread, one job per
// turn of the message loop, so a burst of queued jobs never holds the loop for long.

#include <atomic>
#include <cstddef>

#include <juce_events/juce_events.h>

#include "parameter/Dispatcher.h"

namespace plugindata {

class DispatcherImpl : public parameter::detail::Dispatcher, public juce::AsyncUpdater {
 public:
  DispatcherImpl() = default;
  // The async update is cancelled first (the AsyncUpdater base goes first), then the queue is
  // dropped unrun.
  ~DispatcherImpl() override = default;

  // Any thread. Triggers that arrive before the message thread reacts make one turn.
  void notify() override;
  // Blocks until no job is queued, none runs and no turn is pending. Called on the message thread
  // itself (where waiting would never end) it runs the queued jobs in place instead.
  void waitEmpty() override;
  // Message thread: runs the front job, if any, and asks for another turn after it. A job that
  // throws (or is empty) is logged at ERROR; the next job still runs.
  void handleAsyncUpdate() override;

  // How many turns the message thread has made (an idle dispatcher makes none).
  std::size_t turns() const { return m_turns.load(); }

 private:
  // Runs the front job, reporting what it throws; false when the queue was empty.
  bool runOne();

  // Counted from before the front job is taken until it has finished (a job may run a nested
  // loop): the base keeps its running job out of the queue, and a waiter must not take "queue
  // empty" for "done".
  std::atomic<int> m_jobsRunning{0};
  std::atomic<std::size_t> m_turns{0};
};

}  // namespace plugindata
