#pragma once
// An Asio I/O context that runs on a thread of its own and never runs out of work.

#include <memory>

#include <asio/io_context.hpp>

namespace utility {

class IOContext {
 public:
  virtual ~IOContext() = default;
  // The context to start sockets and timers on; may be called from any thread.
  virtual asio::io_context& context() = 0;
};

// Returns a running context. A completion handler that throws is logged and the context goes on.
// The last holder must not let go of it on the context's own thread (the destructor joins it).
// Throws the thread's std::system_error when the worker cannot be started.
std::shared_ptr<IOContext> createIOContext();

}  // namespace utility
