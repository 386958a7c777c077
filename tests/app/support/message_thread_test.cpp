// The kit's own message thread: it sleeps while there is no work, and its end never leaves a post
// from another thread inside the framework's queue when the queue goes. The end is judged under
// valgrind (see the CMakeLists) or a sanitizer: this program's last act is the kit's stop.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "appsupport/MessageThread.h"

namespace {

using namespace std::chrono_literals;

// While set, a post from any thread but the message thread stays inside the framework's post for
// a while after its wake-up byte is written (the framework writes one byte to a socket for each
// message, outside its queue's lock): what a slow machine does now and then, made certain.
std::atomic<bool> g_slowPosts{false};
std::thread::id g_messageThreadId;  // set before g_slowPosts
std::mutex g_slowedMutex;
std::condition_variable g_slowedChanged;
int g_slowed = 0;  // under g_slowedMutex

bool isSocket(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

// Every call of write() in this program passes here (the framework's included).
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  const ssize_t written = ssize_t(syscall(SYS_write, fd, data, size));
  if (size == 1 && g_slowPosts.load() && std::this_thread::get_id() != g_messageThreadId && isSocket(fd)) {
    {
      std::lock_guard<std::mutex> lock(g_slowedMutex);
      ++g_slowed;
    }
    g_slowedChanged.notify_all();
    std::this_thread::sleep_for(300ms);
  }
  return written;
}

namespace {

// The voluntary context switches of one thread of this process so far: each is a wake-up.
long wakeUps(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  ADD_FAILURE() << "no voluntary_ctxt_switches for thread " << tid;
  return -1;
}

// A thread that wakes every 10 ms, for as long as it lives: the measure of what the machine lets a
// thread do in the same span.
class Ticker {
 public:
  Ticker() : m_thread([this] { run(); }) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_tid != 0; });
  }
  ~Ticker() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  pid_t tid() const { return m_tid; }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_tid = pid_t(syscall(SYS_gettid));
    m_changed.notify_all();
    while (!m_changed.wait_for(lock, 10ms, [this] { return m_stop; })) {
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  pid_t m_tid = 0;
  bool m_stop = false;
  std::thread m_thread;
};

TEST(MessageThread, SleepsWhileThereIsNoWorkAndRunsWhatIsPosted) {
  auto& messages = apptest::messageThread();
  const pid_t messageTid = messages.run([] { return pid_t(syscall(SYS_gettid)); });
  Ticker ticker;
  const long messageBefore = wakeUps(messageTid);
  const long tickerBefore = wakeUps(ticker.tid());
  std::this_thread::sleep_for(2s);
  const long messageWoke = wakeUps(messageTid) - messageBefore;
  const long tickerWoke = wakeUps(ticker.tid()) - tickerBefore;
  std::cout << "in 2 s the message thread woke " << messageWoke << " times, the ticker " << tickerWoke << std::endl;
  // A loop that looks for work now and then wakes at least as often as the ticker.
  EXPECT_LT(messageWoke * 10, tickerWoke);
  // And work still wakes it.
  EXPECT_EQ(messages.run([] { return 7; }), 7);
}

// After the last test, a post from another thread is under way as the kit stops: the kit's end must
// wait for it, and its own way of ending the loop must not race the loop's end either.
class SlowPostsAtTheEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    auto& messages = apptest::messageThread();
    g_messageThreadId = messages.id();
    g_slowPosts.store(true);
    std::thread poster([&messages] { messages.post([] {}); });
    {
      std::unique_lock<std::mutex> lock(g_slowedMutex);
      g_slowedChanged.wait(lock, [] { return g_slowed > 0; });
    }
    apptest::MessageThread::stopIfStarted();
    poster.join();
  }
};
// Added after the kit's own environment: torn down before it.
::testing::Environment* const s_slowPosts = ::testing::AddGlobalTestEnvironment(new SlowPostsAtTheEnd);

}  // namespace
