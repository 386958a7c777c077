#pragma once
// The JUCE message thread of a test program: one thread, started on first use, that runs the
// framework's dispatch loop until the program's tests are over. Models, timers and async updates
// live there as in the application; a test hands it work with run() and waits for the result.

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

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
  // On the message thread itself f runs at once. Refused (runtime_error) once the stop has begun.
  template <typename F>
  std::invoke_result_t<F> run(F&& f) {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> result = task->get_future();
    if (isMessageThread()) {
      (*task)();
    } else if (!enqueue([task] { (*task)(); })) {
      throw std::runtime_error("the message thread has stopped");
    }
    return result.get();
  }

  // Queues f without waiting; false (and f dropped) once the stop has begun.
  bool post(std::function<void()> f) { return enqueue(std::move(f)); }

  // Waits until everything posted to the message thread before this call has run.
  void settle() {
    run([] {});
  }

  bool isMessageThread() const { return std::this_thread::get_id() == m_id; }
  std::thread::id id() const { return m_id; }

  // Ends the dispatch loop and the framework once what was posted before has run; idempotent. Not
  // on the message thread itself.
  void stop() {
    std::lock_guard<std::mutex> guard(m_stopMutex);
    if (!m_thread.joinable()) return;
    {
      // Taken, this lock waits for a post under way: the framework's post still touches its queue
      // after the message is in, and the queue goes with the loop's end.
      std::lock_guard<std::mutex> posting(m_postMutex);
      m_stopping = true;
    }
    // The loop is woken through a descriptor of the kit's own, never by a post from here, and ends
    // itself on its thread.
    const std::uint64_t one = 1;
    while (::write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m_thread.join();
    ::close(m_wake);
  }

 private:
  MessageThread() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_wake < 0) throw std::runtime_error("eventfd failed");
    std::promise<std::thread::id> started;
    std::future<std::thread::id> id = started.get_future();
    m_thread = std::thread([this, &started] {
      juce::initialiseJuce_GUI();
      juce::MessageManager* const messages = juce::MessageManager::getInstance();
      messages->setCurrentThreadAsMessageThread();
      // The loop sleeps until there is work. The stop's wake-up asks for the end from this thread:
      // the quit message comes after everything posted from outside (nothing is, any more), so
      // all of that runs before the loop ends.
      juce::LinuxEventLoop::registerFdCallback(m_wake, [messages](int fd) {
        std::uint64_t count = 0;
        while (::read(fd, &count, sizeof count) > 0) {
        }
        messages->stopDispatchLoop();
      });
      started.set_value(std::this_thread::get_id());
      messages->runDispatchLoop();
      juce::LinuxEventLoop::unregisterFdCallback(m_wake);
      juce::shutdownJuce_GUI();
    });
    m_id = id.get();
  }

  bool enqueue(std::function<void()> f) {
    std::lock_guard<std::mutex> posting(m_postMutex);
    return !m_stopping && juce::MessageManager::callAsync(std::move(f));
  }

  static MessageThread*& instance() {
    static MessageThread* thread = nullptr;
    return thread;
  }

  std::mutex m_stopMutex;
  std::mutex m_postMutex;
  bool m_stopping = false;  // under m_postMutex
  const int m_wake;         // eventfd: the stop wakes the loop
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
