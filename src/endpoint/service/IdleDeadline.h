#pragma once
// A deadline on the silence of a gRPC call: a call that waits for its client in a blocking read
// cannot time out by itself, so a watcher thread cancels it once nothing has happened for the
// timeout. The call notes each thing that happens with touch().

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>

namespace endpoint_detail {

class IdleDeadline {
 public:
  // Starts watching context at once.
  IdleDeadline(grpc::ServerContext* context, std::chrono::milliseconds timeout);
  // Stops watching; returns once the watcher has ended.
  ~IdleDeadline();
  IdleDeadline(const IdleDeadline&) = delete;
  IdleDeadline& operator=(const IdleDeadline&) = delete;

  // Something happened: the timeout runs again from now.
  void touch();
  // Whether the deadline passed and the call was cancelled for it.
  bool expired() const;

 private:
  void watch();

  grpc::ServerContext* const m_context;
  const std::chrono::milliseconds m_timeout;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::chrono::steady_clock::time_point m_last;
  bool m_stopping = false;
  bool m_expired = false;
  std::thread m_watcher;
};

}  // namespace endpoint_detail
