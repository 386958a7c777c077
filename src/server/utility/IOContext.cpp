#include "server/IOContext.h"

#include <chrono>
#include <exception>
#include <thread>

#include <asio/steady_timer.hpp>

#include "log/log.h"

namespace utility {
namespace {

class IOContextImpl final : public IOContext {
 public:
  IOContextImpl() : m_heartbeat(m_context), m_worker([this] { run(); }) {}

  ~IOContextImpl() override {
    m_context.stop();
    if (m_worker.joinable()) m_worker.join();
  }

  asio::io_context& context() override { return m_context; }

 private:
  // The pending heartbeat keeps run() from returning for want of work.
  void armHeartbeat() {
    m_heartbeat.expires_after(std::chrono::seconds(1));
    m_heartbeat.async_wait([this](const asio::error_code& error) {
      if (error != asio::error::operation_aborted) armHeartbeat();
    });
  }

  void run() {
    for (;;) {
      try {
        armHeartbeat();
        m_context.run();
        return;
      } catch (const std::exception& e) {
        // Named so the record reads like the worker's own loop whatever the compiler calls it.
        if (zolva::log::currentLogLevel() <= zolva::log::ERROR)
          zolva::log::logMessage(zolva::log::ERROR, __FILE__, __LINE__, "operator()", "IOContext exception: %s",
                                 e.what());
        m_context.restart();
      }
    }
  }

  asio::io_context m_context;
  asio::steady_timer m_heartbeat;
  std::thread m_worker;
};

}  // namespace

std::shared_ptr<IOContext> createIOContext() { return std::make_shared<IOContextImpl>(); }

}  // namespace utility
