#include "IdleDeadline.h"

#include <algorithm>
#include <utility>

namespace endpoint_detail {
namespace {

// from + span, or the clock's end where that lies beyond it (a bound of milliseconds::max()).
std::chrono::steady_clock::time_point later(std::chrono::steady_clock::time_point from,
                                            std::chrono::milliseconds span) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - from);
  return span >= room ? std::chrono::steady_clock::time_point::max() : from + span;
}

}  // namespace

IdleDeadline::IdleDeadline(std::function<void()> cancel, std::chrono::milliseconds idle,
                           std::chrono::milliseconds timeLimit)
    : m_cancel(std::move(cancel)), m_idle(idle), m_end(later(Clock::now(), timeLimit)), m_idleSince(Clock::now()) {
  m_watcher = std::thread([this] { watch(); });
}

// Cancelling is safe from any thread; the call's blocking read then returns.
IdleDeadline::IdleDeadline(grpc::ServerContext* context, std::chrono::milliseconds idle,
                           std::chrono::milliseconds timeLimit)
    : IdleDeadline([context] { context->TryCancel(); }, idle, timeLimit) {}

IdleDeadline::~IdleDeadline() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_watcher.join();
}

IdleDeadline::Clock::time_point IdleDeadline::due(Expired& which) const {
  const Clock::time_point idle = later(m_idleSince, m_idle);
  which = idle < m_end ? Expired::idle : Expired::timeLimit;
  return std::min(idle, m_end);
}

bool IdleDeadline::beginWait() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_expired != Expired::no) return false;
    // Time the call spends on what a read brought is not the client's.
    if (m_progressed) m_idleSince = Clock::now();
    m_progressed = false;
    Expired which = Expired::no;
    if (Clock::now() >= due(which)) {
      m_expired = which;
      return false;
    }
    ++m_waiting;
  }
  m_wake.notify_all();
  return true;
}

bool IdleDeadline::endWait(bool progressed) {
  std::lock_guard<std::mutex> guard(m_mutex);
  --m_waiting;
  if (m_expired != Expired::no) return false;
  m_progressed = m_progressed || progressed;
  return true;
}

IdleDeadline::Expired IdleDeadline::expired() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_expired;
}

void IdleDeadline::watch() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopping && m_expired == Expired::no) {
    if (m_waiting == 0) {
      m_wake.wait(lock);
      continue;
    }
    Expired which = Expired::no;
    const Clock::time_point at = due(which);
    if (Clock::now() >= at) {
      // Decided under the lock: a wait that ends from here on is not taken.
      m_expired = which;
      m_cancel();
      return;
    }
    m_wake.wait_until(lock, at);
  }
}

}  // namespace endpoint_detail
