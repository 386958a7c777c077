#pragma once
// A wake-up from the audio thread. A control thread that waits for something the audio thread does
// (a block leaving, a restart acknowledged, a stage's cross-fade moving on at a block boundary)
// sleeps until the audio thread says it has done something, rather than polling. The audio
// thread's side never blocks and never allocates: it bumps a counter and, only while someone
// sleeps on it, wakes the sleepers with one futex call.

#include <atomic>
#include <chrono>
#include <cstdint>

class AudioThreadSignal {
 public:
  using Clock = std::chrono::steady_clock;

  // Read before checking the condition waited for; waitPast then returns at once if the audio
  // thread has signalled since.
  uint32_t generation() const { return m_generation.load(); }
  // Audio thread.
  void notify() noexcept;
  // Sleeps until a signal after `seen` or until the deadline; whether a signal came.
  bool waitPast(uint32_t seen, Clock::time_point deadline) const;

 private:
  std::atomic<uint32_t> m_generation{0};
  mutable std::atomic<int> m_sleepers{0};
};
