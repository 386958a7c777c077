// One program per user session: the lock, the hand-over of a later launch's command line, and the
// limits on what the first instance accepts.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <juce_events/juce_events.h>

#include "app/shell/SingleInstance.h"
#include "support/TestSupport.h"

namespace {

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
    std::thread sender([&] { EXPECT_TRUE(second.sendToFirst("--show now")); });
    EXPECT_TRUE(pumpUntil([&] { return received.size() == 1; }));
    sender.join();
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "--show now");

  // A long command line arrives cut at the limit.
  shell::SingleInstance third("App", folder.path().string());
  std::thread sender([&] { EXPECT_TRUE(third.sendToFirst(std::string(10000, 'x'))); });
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
  std::thread sender([&] { EXPECT_TRUE(later.sendToFirst("again")); });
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
  std::thread sender([&] { EXPECT_TRUE(later.sendToFirst("mine")); });
  EXPECT_TRUE(pumpUntil([&] { return !heard.empty() && heard.back() == "mine"; }));
  sender.join();
  EXPECT_EQ(heard, std::vector<std::string>{"mine"});
}

TEST_F(SingleInstanceTest, AHandOverReachesTheRunningProgramAndNeverBecomesTheFirst) {
  using HandOver = shell::SingleInstance::HandOver;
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
  EXPECT_EQ(shell::SingleInstance::handToRunning("Silent", "show", where), HandOver::NoAnswer);
}
