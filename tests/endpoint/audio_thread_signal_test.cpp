#include "endpoint/device/AudioThreadSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = AudioThreadSignal::Clock;
using std::chrono::milliseconds;

// A sleeper is woken by the signal itself, long before its deadline: a wake-up that never reaches
// it would keep it asleep until then.
TEST(AudioThreadSignal, NotifyWakesASleeperBeforeItsDeadline) {
  AudioThreadSignal signal;
  const uint32_t seen = signal.generation();
  std::atomic<bool> woken{false};
  Clock::duration slept{};
  std::thread sleeper([&] {
    const auto start = Clock::now();
    woken = signal.waitPast(seen, start + std::chrono::seconds(20));
    slept = Clock::now() - start;
  });
  std::this_thread::sleep_for(milliseconds(30));
  signal.notify();
  sleeper.join();
  EXPECT_TRUE(woken);
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(slept).count(), 10000) << "ms asleep";
}

TEST(AudioThreadSignal, ReturnsAtOnceForASignalAlreadyGivenAndTimesOutWithoutOne) {
  AudioThreadSignal signal;
  const uint32_t seen = signal.generation();
  signal.notify();
  // A deadline long past would not end the wait if the signal were missed: only the counter can.
  EXPECT_TRUE(signal.waitPast(seen, Clock::now() + std::chrono::seconds(20)));

  const uint32_t now = signal.generation();
  const auto start = Clock::now();
  EXPECT_FALSE(signal.waitPast(now, start + milliseconds(40)));
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 40) << "ms asleep";
}

// A signal given while the sleeper is between reading the counter and going to sleep must not be
// lost. Each round's sleeper has a deadline far beyond the test's length: a lost wake-up shows as
// a round that ends only there.
TEST(AudioThreadSignal, NoWakeUpIsLostWhenSignalAndSleepRace) {
  AudioThreadSignal signal;
  constexpr int kRounds = 2000;
  std::atomic<int> round{0};
  std::atomic<bool> late{false};
  std::thread sleeper([&] {
    for (int i = 0; i < kRounds && !late; ++i) {
      const uint32_t seen = signal.generation();
      round.store(i + 1);
      const auto start = Clock::now();
      late = !signal.waitPast(seen, start + std::chrono::seconds(30)) || Clock::now() - start > std::chrono::seconds(5);
    }
  });
  for (int i = 0; i < kRounds && !late; ++i) {
    while (round.load() <= i && !late) std::this_thread::yield();
    if (i % 2) std::this_thread::yield();  // vary where in the sleeper's path the signal lands
    signal.notify();
  }
  sleeper.join();
  EXPECT_FALSE(late) << "a round ended by its deadline, not by the signal (round " << round.load() << ")";
}

}  // namespace
