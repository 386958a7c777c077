#pragma once
// The JUCE message thread of a test program: one thread, started on first use, that runs the
// framework's dispatch loop until the program's tests are over. Models, timers and async updates
// live there as in the application; a test hands it work with run() and waits for the result.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <juce_events/juce_events.h>

namespace apptest {

class MessageThread {
 public:
  // The program's message thread, started on the first call.
  static MessageThread& get() {
    static std::once_flag once;
    std::call_once(once, [] { instance() = new MessageThread; });  // stopped after the tests, never freed
    return *instance();
  }

  // After the last test (see the environment below).
  static void stopIfStarted() {
    if (instance()) instance()->stop();
  }

  // Runs f on the message thread and waits for it; returns its result and rethrows what it throws.
  // On the message thread itself f runs at once.
  template <typename F>
  std::invoke_result_t<F> run(F&& f) {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> result = task->get_future();
    if (isMessageThread()) {
      (*task)();
    } else if (!juce::MessageManager::callAsync([task] { (*task)(); })) {
      throw std::runtime_error("the message thread has stopped");
    }
    return result.get();
  }

  // Queues f without waiting.
  void post(std::function<void()> f) { juce::MessageManager::callAsync(std::move(f)); }

  // Waits until everything posted to the message thread before this call has run.
  void settle() {
    run([] {});
  }

  bool isMessageThread() const { return std::this_thread::get_id() == m_id; }
  std::thread::id id() const { return m_id; }

  // Ends the dispatch loop and the framework; idempotent.
  void stop() {
    std::lock_guard<std::mutex> guard(m_stopMutex);
    if (!m_thread.joinable()) return;
    // Asked on the message thread itself: stopDispatchLoop still writes to the manager after it
    // has posted the quit message, and the loop ends and deletes the manager as soon as that
    // message arrives.
    juce::MessageManager::callAsync([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    m_thread.join();
  }

 private:
  MessageThread() {
    std::promise<std::thread::id> started;
    std::future<std::thread::id> id = started.get_future();
    m_thread = std::thread([&started] {
      juce::initialiseJuce_GUI();
      juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
      started.set_value(std::this_thread::get_id());
      juce::MessageManager::getInstance()->runDispatchLoop();
      juce::shutdownJuce_GUI();
    });
    m_id = id.get();
  }

  static MessageThread*& instance() {
    static MessageThread* thread = nullptr;
    return thread;
  }

  std::mutex m_stopMutex;
  std::thread m_thread;
  std::thread::id m_id;
};

namespace detail {
// Stops the message thread (when one was started) after the last test.
class MessageThreadEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { MessageThread::stopIfStarted(); }
};
inline ::testing::Environment* const s_messageThreadEnvironment =
    ::testing::AddGlobalTestEnvironment(new MessageThreadEnvironment);
}  // namespace detail

// The program's message thread, started on first use.
inline MessageThread& messageThread() { return MessageThread::get(); }

}  // namespace apptest
