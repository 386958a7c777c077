#include "endpoint/device/AudioThreadSignal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the futex word is the atomic's own storage");

namespace {

uint32_t* futexWord(const std::atomic<uint32_t>& word) {
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

}  // namespace

void AudioThreadSignal::notify() noexcept {
  // Both sides are sequentially consistent: either the sleeper sees the new generation before it
  // sleeps, or this sees the sleeper and wakes it.
  m_generation.fetch_add(1);
  if (m_sleepers.load() > 0) {
    syscall(SYS_futex, futexWord(m_generation), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

bool AudioThreadSignal::waitPast(uint32_t seen, Clock::time_point deadline) const {
  m_sleepers.fetch_add(1);
  for (;;) {
    if (m_generation.load() != seen) break;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    timespec timeout{};
    timeout.tv_sec = time_t(left / 1000000000);
    timeout.tv_nsec = long(left % 1000000000);
    // Returns at once when the word no longer holds `seen`; an interruption just goes round again.
    syscall(SYS_futex, futexWord(m_generation), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
  }
  m_sleepers.fetch_sub(1);
  return m_generation.load() != seen;
}
