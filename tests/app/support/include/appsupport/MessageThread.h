#pragma once
// The JUCE message thread of a test program: one thread, started on first use, that runs the
// framework's dispatch loop until the program's tests are over. Models, timers and async updates
// live there as in the application; a test hands it work with run() and waits for the result.

#include <gtest/gtest.h>

#include <atomic>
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
    m_ending.store(true);
    m_thread.join();
  }

 private:
  MessageThread() {
    std::promise<std::thread::id> started;
    std::future<std::thread::id> id = started.get_future();
    m_thread = std::thread([this, &started] {
      juce::initialiseJuce_GUI();
      juce::MessageManager* const messages = juce::MessageManager::getInstance();
      messages->setCurrentThreadAsMessageThread();
      started.set_value(std::this_thread::get_id());
      // The loop ends by a flag it reads between short runs, never by a message from another
      // thread: such a post could still be inside the queue when the queue goes.
      while (!m_ending.load()) messages->runDispatchLoopUntil(10);
      // Nothing is posted from outside any more: what was, runs before the end (posted from
      // here, the mark comes after all of it).
      bool drained = false;
      juce::MessageManager::callAsync([&drained] { drained = true; });
      while (!drained) messages->runDispatchLoopUntil(10);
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
  std::atomic<bool> m_ending{false};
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
