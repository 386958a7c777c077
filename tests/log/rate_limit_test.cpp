// The limit on lines of one kind: what a remote client or a loaded machine causes at will reaches
// the log at most so often, and the next line says how much was held back.

#include "log/RateLimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace zl = zolva::log;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
  zl::RateLimit::Clock::time_point now{};
  zl::RateLimit::Now function() {
    return [this] { return now; };
  }
};

// An hour of refusals ten times a second, in two kinds: at most one line per kind and minute, and
// every refusal is either a line or counted in the next line of its kind.
TEST(RateLimit, AnHourOfRefusalsMakesALinePerKindAndMinuteAndCountsTheRest) {
  FakeClock clock;
  zl::RateLimit limit(1min, 1, clock.function());
  struct Tally {
    int lines = 0;
    std::uint64_t heldBackSaid = 0;
    std::uint64_t heldBackNow = 0;
  };
  std::vector<Tally> kinds(2);
  const int looks = 36000;
  for (int i = 0; i < looks; ++i) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      const zl::RateLimit::Verdict v = limit.pass("kind " + std::to_string(k));
      if (v.admitted) {
        EXPECT_EQ(v.heldBack, kinds[k].heldBackNow) << "the line says what was held back since the last one";
        ++kinds[k].lines;
        kinds[k].heldBackSaid += v.heldBack;
        kinds[k].heldBackNow = 0;
      } else {
        ++kinds[k].heldBackNow;
      }
    }
    clock.now += 100ms;
  }
  for (const Tally& t : kinds) {
    EXPECT_EQ(t.lines, 60);
    EXPECT_EQ(static_cast<std::uint64_t>(t.lines) + t.heldBackSaid + t.heldBackNow, static_cast<std::uint64_t>(looks));
  }
}

TEST(RateLimit, ABurstPerIntervalAndAQuietKindGoesThroughAtOnce) {
  FakeClock clock;
  zl::RateLimit limit(10s, 3, clock.function());
  std::vector<bool> admitted;
  for (int i = 0; i < 5; ++i) admitted.push_back(limit.pass("a").admitted);
  EXPECT_EQ(admitted, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_TRUE(limit.pass("b").admitted) << "another kind has a count of its own";
  clock.now += 9s;
  EXPECT_FALSE(limit.pass("a").admitted);
  clock.now += 1s;
  const zl::RateLimit::Verdict v = limit.pass("a");
  EXPECT_TRUE(v.admitted);
  EXPECT_EQ(v.heldBack, 3u);
  EXPECT_EQ(zl::withHeldBack("Gain refused", v, limit.interval()),
            "Gain refused (3 more like it held back in the last 10 s)");
  EXPECT_EQ(zl::withHeldBack("Gain refused", zl::RateLimit::Verdict{true, 0}, limit.interval()), "Gain refused");
}

// Kinds that come from outside (a method name a client chose) cannot grow the table: beyond its
// size they share one count.
TEST(RateLimit, KindsBeyondTheTableShareOneCount) {
  FakeClock clock;
  zl::RateLimit limit(1min, 1, clock.function());
  for (size_t i = 0; i < zl::RateLimit::kMaxKinds; ++i) EXPECT_TRUE(limit.pass(std::to_string(i)).admitted);
  EXPECT_TRUE(limit.pass("one more").admitted);
  EXPECT_FALSE(limit.pass("and another").admitted);
  EXPECT_FALSE(limit.pass("0").admitted) << "a known kind keeps its own count";
}

TEST(RateLimit, LoggedLinesSayWhatWasHeldBackAndFilteredLevelsCostNothing) {
  testsupport::LogCapture log(zl::WARNING);
  FakeClock clock;
  zl::RateLimit limit(1min, 1, clock.function());
  for (int i = 0; i < 5; ++i) zl::logLimited(limit, zl::WARNING, "SetSpeakerGain", "gain", "Gain 40 dB refused");
  zl::logLimited(limit, zl::INFO, "SetSpeakerGain", "gain", "below the level");
  clock.now += 1min;
  zl::logLimited(limit, zl::WARNING, "SetSpeakerGain", "gain", "Gain 41 dB refused");
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Gain 40 dB refused");
  EXPECT_EQ(events[0].function, "SetSpeakerGain");
  EXPECT_EQ(events[1].message, "Gain 41 dB refused (4 more like it held back in the last 60 s)");
}

}  // namespace
