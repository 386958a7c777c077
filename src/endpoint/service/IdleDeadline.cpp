#include "IdleDeadline.h"

namespace endpoint_detail {

IdleDeadline::IdleDeadline(grpc::ServerContext* context, std::chrono::milliseconds timeout)
    : m_context(context), m_timeout(timeout), m_last(std::chrono::steady_clock::now()) {
  m_watcher = std::thread([this] { watch(); });
}

IdleDeadline::~IdleDeadline() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_watcher.join();
}

void IdleDeadline::touch() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_last = std::chrono::steady_clock::now();
}

bool IdleDeadline::expired() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_expired;
}

void IdleDeadline::watch() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopping) {
    const auto due = m_last + m_timeout;
    if (std::chrono::steady_clock::now() >= due) {
      m_expired = true;
      // Cancelling is safe from any thread; the call's blocking read then returns.
      m_context->TryCancel();
      return;
    }
    m_wake.wait_until(lock, due);
  }
}

}  // namespace endpoint_detail
