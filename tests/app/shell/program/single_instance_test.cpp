// One program per user session: the lock, the hand-over of a later launch's command line, and the
// limits on what the first instance accepts.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <juce_events/juce_events.h>

#include "app/shell/SingleInstance.h"
#include "support/TestSupport.h"

namespace {

using HandOver = shell::SingleInstance::HandOver;
using std::chrono::milliseconds;

// A short wait for cases that must give up: the default is meant for a program still starting.
constexpr milliseconds kShortWait{400};

// The lock as another process would hold it: its own open file.
int holdLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket listening at `path` with the first instance's queue, which nothing accepts from unless
// the test does: a first instance whose message thread is stopped.
int listenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs a hand-over on a thread of its own and waits for it at most `bound`: one that blocks without
// end fails its check then, instead of holding the suite until its timeout. The call holds nothing
// of the test's (copies only), so a thread left blocked outlives the test harmlessly.
template <typename Result>
std::optional<Result> within(std::chrono::seconds bound, std::function<Result()> call) {
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(call));
  std::future<Result> result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// How long a hand-over that must give up within its short wait may take before it counts as blocked.
constexpr std::chrono::seconds kBlocked{5};

double secondsSince(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { static juce::ScopedJuceInitialiser_GUI juce; }

  // Runs the message loop until `done` or about two seconds.
  static bool pumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    return done();
  }

  testsupport::TempDir folder{"zhp-single-instance"};
};

}  // namespace

TEST_F(SingleInstanceTest, LaterLaunchesHandTheirCommandLineToTheFirst) {
  shell::SingleInstance first("App", folder.path().string());
  ASSERT_EQ(first.role(), shell::SingleInstance::Role::First);
  std::vector<std::string> received;
  first.listen([&](const std::string& line) { received.push_back(line); });

  {
    shell::SingleInstance second("App", folder.path().string());
    ASSERT_EQ(second.role(), shell::SingleInstance::Role::Other);
    std::thread sender([&] { EXPECT_EQ(second.sendToFirst("--show now"), HandOver::Delivered); });
    EXPECT_TRUE(pumpUntil([&] { return received.size() == 1; }));
    sender.join();
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "--show now");

  // A long command line arrives cut at the limit.
  shell::SingleInstance third("App", folder.path().string());
  std::thread sender([&] { EXPECT_EQ(third.sendToFirst(std::string(10000, 'x')), HandOver::Delivered); });
  EXPECT_TRUE(pumpUntil([&] { return received.size() == 2; }));
  sender.join();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].size(), shell::SingleInstance::kMaxMessage);

  // Another name is another program.
  shell::SingleInstance other("Other", folder.path().string());
  EXPECT_EQ(other.role(), shell::SingleInstance::Role::First);
}

TEST_F(SingleInstanceTest, TheLockGoesWithTheFirstAndAStaleSocketIsReplaced) {
  {
    shell::SingleInstance first("App", folder.path().string());
    ASSERT_EQ(first.role(), shell::SingleInstance::Role::First);
    first.listen([](const std::string&) {});
  }
  // A socket file left behind (a killed first instance) does not stop the next one.
  const std::string stale = folder.file("App.socket");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  shell::SingleInstance next("App", folder.path().string());
  ASSERT_EQ(next.role(), shell::SingleInstance::Role::First);
  std::string received;
  next.listen([&](const std::string& line) { received = line; });
  shell::SingleInstance later("App", folder.path().string());
  std::thread sender([&] { EXPECT_EQ(later.sendToFirst("again"), HandOver::Delivered); });
  EXPECT_TRUE(pumpUntil([&] { return received == "again"; }));
  sender.join();
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsNotHeard) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  shell::SingleInstance first("App", folder.path().string());
  ASSERT_EQ(first.role(), shell::SingleInstance::Role::First);
  std::vector<std::string> heard;
  first.listen([&](const std::string& line) { heard.push_back(line); });
  ::chmod(folder.path().c_str(), 0777);
  ::chmod(folder.file("App.socket").c_str(), 0777);
  testsupport::runUnprivileged([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, folder.file("App.socket").c_str(), sizeof address.sun_path - 1);
    // The socket itself lets the other user in: only the peer check keeps the message out.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd, "intruder", 8, MSG_NOSIGNAL), 8);
    ::close(fd);
  });
  // A message of this user, sent after the intruder's: once it is heard, the intruder's would have
  // been heard before it.
  shell::SingleInstance later("App", folder.path().string());
  std::thread sender([&] { EXPECT_EQ(later.sendToFirst("mine"), HandOver::Delivered); });
  EXPECT_TRUE(pumpUntil([&] { return !heard.empty() && heard.back() == "mine"; }));
  sender.join();
  EXPECT_EQ(heard, std::vector<std::string>{"mine"});
}

TEST_F(SingleInstanceTest, AHandOverReachesTheRunningProgramAndNeverBecomesTheFirst) {
  const std::string where = folder.path().string();
  // Nothing ran here yet: no lock file is made, and a later start is still the first.
  EXPECT_EQ(shell::SingleInstance::handToRunning("App", "show", where), HandOver::NoneRunning);
  EXPECT_FALSE(std::filesystem::exists(folder.file("App.lock")));

  {
    shell::SingleInstance first("App", where);
    ASSERT_EQ(first.role(), shell::SingleInstance::Role::First);
    std::vector<std::string> received;
    first.listen([&](const std::string& line) { received.push_back(line); });
    HandOver result = HandOver::NoneRunning;
    std::thread sender([&] { result = shell::SingleInstance::handToRunning("App", "show", where); });
    EXPECT_TRUE(pumpUntil([&] { return received.size() == 1; }));
    sender.join();
    EXPECT_EQ(result, HandOver::Delivered);
    EXPECT_EQ(received, std::vector<std::string>{"show"});
  }

  // The first ended (its lock file and a stale socket may stay): none runs, and the lock is free.
  EXPECT_EQ(shell::SingleInstance::handToRunning("App", "show", where), HandOver::NoneRunning);
  shell::SingleInstance next("App", where);
  EXPECT_EQ(next.role(), shell::SingleInstance::Role::First);

  // A first that holds the lock and never listens: no answer, after the wait for it to listen.
  shell::SingleInstance silent("Silent", where);
  ASSERT_EQ(silent.role(), shell::SingleInstance::Role::First);
  EXPECT_EQ(shell::SingleInstance::handToRunning("Silent", "show", where, kShortWait), HandOver::NoAnswer);
}

// A first instance that holds the lock but does not answer (stopped, or its message thread hung):
// every later launch and launcher gives up within its wait and says so, also once the listen queue
// is full and a connection would block; none counts a connection as a hand-over.
TEST_F(SingleInstanceTest, AStoppedFirstInstanceIsNeverReportedAsHavingTakenTheLine) {
  const int lock = holdLock(folder.file("App.lock"));
  ASSERT_GE(lock, 0);
  const int listening = listenAt(folder.file("App.socket"));
  ASSERT_GE(listening, 0);
  const std::string where = folder.path().string();
  // Launchers first, then later starts of the program: more than the queue holds.
  for (int round = 0; round < 8; ++round) {
    const auto began = std::chrono::steady_clock::now();
    // The hand-over's result, and whether the later start was and stayed a later one.
    using Outcome = std::pair<HandOver, bool>;
    const std::optional<Outcome> outcome = within<Outcome>(kBlocked, [round, where]() -> Outcome {
      if (round < 6) return {shell::SingleInstance::handToRunning("App", "--show-running", where, kShortWait), true};
      shell::SingleInstance later("App", where);
      if (later.role() != shell::SingleInstance::Role::Other) return {HandOver::Delivered, false};
      const HandOver result = later.sendToFirst("", kShortWait);
      return {result, later.role() == shell::SingleInstance::Role::Other};
    });
    ASSERT_TRUE(outcome) << "round " << round << " waited beyond its bound: still waiting after " << secondsSince(began)
                         << " s";
    EXPECT_EQ(outcome->first, HandOver::NoAnswer) << "round " << round;
    EXPECT_TRUE(outcome->second) << "round " << round << ": the later start became the first";
    EXPECT_LT(secondsSince(began), 3.0) << "round " << round << " waited beyond its bound";
  }

  // A first that takes the connection and the line but closes without the answer (it failed on the
  // way, or it is older than the answer): not delivered either.
  std::atomic<bool> done{false};
  std::thread taker([&] {
    while (!done) {
      pollfd waiting{listening, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0 || !(waiting.revents & POLLIN)) continue;
      const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char bytes[64];
      while (::recv(fd, bytes, sizeof bytes, 0) > 0) {
      }
      ::close(fd);
    }
  });
  const std::optional<HandOver> closed = within<HandOver>(
      kBlocked, [where] { return shell::SingleInstance::handToRunning("App", "--show-running", where, kShortWait); });
  EXPECT_TRUE(closed) << "a first that closes without the answer: still waiting after " << kBlocked.count() << " s";
  if (closed) {
    EXPECT_EQ(*closed, HandOver::NoAnswer);
  }
  done = true;
  taker.join();
  ::close(listening);
  ::close(lock);
}

// A launcher's look at the lock (handToRunning takes it for a moment when nobody listens) can meet a
// first start: that start waits it out and runs as the first, and the same when the first it found
// ends during the hand-over. A start that nothing took the line of never ends as a second one.
TEST_F(SingleInstanceTest, AStartThatMeetsTheLockHeldForAMomentBecomesTheFirst) {
  const std::string where = folder.path().string();
  for (const bool listens : {false, true}) {
    SCOPED_TRACE(listens ? "the holder took the line and ended" : "a launcher's look at the lock");
    int lock = holdLock(folder.file("App.lock"));
    ASSERT_GE(lock, 0);
    int listening = listens ? listenAt(folder.file("App.socket")) : -1;
    shell::SingleInstance start("App", where);
    ASSERT_EQ(start.role(), shell::SingleInstance::Role::Other);
    std::atomic<bool> released{false};
    std::thread holder([&] {
      if (listening >= 0) {
        // Takes the line without answering, then ends.
        pollfd waiting{listening, POLLIN, 0};
        if (::poll(&waiting, 1, 3000) > 0) {
          const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
          char bytes[64];
          while (fd >= 0 && ::recv(fd, bytes, sizeof bytes, 0) > 0) {
          }
          ::close(listening);
          ::unlink(folder.file("App.socket").c_str());
          released = true;
          ::close(lock);
          if (fd >= 0) ::close(fd);
          return;
        }
      }
      std::this_thread::sleep_for(milliseconds(200));
      released = true;
      ::close(lock);
    });
    const HandOver result = start.sendToFirst("", shell::SingleInstance::kHandOverWait);
    holder.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(result, HandOver::NoneRunning);
    ASSERT_EQ(start.role(), shell::SingleInstance::Role::First);

    // It holds the lock now and hears later launches like any first instance.
    EXPECT_LT(holdLock(folder.file("App.lock")), 0);
    std::vector<std::string> received;
    start.listen([&](const std::string& line) { received.push_back(line); });
    HandOver later = HandOver::NoAnswer;
    std::thread sender([&] { later = shell::SingleInstance::handToRunning("App", "show", where); });
    EXPECT_TRUE(pumpUntil([&] { return received.size() == 1; }));
    sender.join();
    EXPECT_EQ(later, HandOver::Delivered);
  }
}
