#pragma once
// Deadlines of a gRPC call that waits for its client in blocking reads and writes, which cannot
// time out by themselves: a watcher thread cancels the call once it has waited for the idle
// timeout since a wait last brought something, or once it has run for the time limit. Only time
// spent waiting for the client counts, and the watcher only cancels a wait: what the call took from
// a read it keeps, so the answer can say what became of the client's data. A wait that ends after
// the deadline passed must not be taken (the client is told that the call was cancelled). Several
// threads of one call may wait at once (a stream's reader and writer): the call is idle while
// none of them moves.
//
//   while (deadline.beginWait()) {
//     const bool read = reader->Read(&message);
//     if (!deadline.endWait(read && broughtSomething(message)) || !read) break;
//     take(message);
//   }
//   if (deadline.expired() != IdleDeadline::Expired::no) ...

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>

namespace endpoint_detail {

class IdleDeadline {
 public:
  enum class Expired { no, idle, timeLimit };

  // Starts the clocks at once; cancel() is called (from the watcher thread) when a deadline passes
  // during a wait. A bound of milliseconds::max() never passes.
  IdleDeadline(std::function<void()> cancel, std::chrono::milliseconds idle, std::chrono::milliseconds timeLimit);
  // For a server call: cancelling cancels the call.
  IdleDeadline(grpc::ServerContext* context, std::chrono::milliseconds idle, std::chrono::milliseconds timeLimit);
  // Stops watching; returns once the watcher has ended.
  ~IdleDeadline();
  IdleDeadline(const IdleDeadline&) = delete;
  IdleDeadline& operator=(const IdleDeadline&) = delete;

  // The call begins to wait for its client. False when a deadline has passed already: the call
  // must end (it is not cancelled, so its answer reaches the client).
  bool beginWait();
  // The wait has ended; progressed when it brought something, which lets the idle timeout run
  // again once the call next waits. False when a deadline passed during the wait: the call has
  // been cancelled and must not take what the wait brought.
  bool endWait(bool progressed);
  // Which deadline ended the call, if any.
  Expired expired() const;

 private:
  using Clock = std::chrono::steady_clock;
  void watch();
  // With m_mutex held: the deadline of the current wait and which one it is.
  Clock::time_point due(Expired& which) const;

  const std::function<void()> m_cancel;
  const std::chrono::milliseconds m_idle;
  const Clock::time_point m_end;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  Clock::time_point m_idleSince;
  bool m_progressed = false;
  int m_waiting = 0;
  bool m_stopping = false;
  Expired m_expired = Expired::no;
  std::thread m_watcher;
};

}  // namespace endpoint_detail
