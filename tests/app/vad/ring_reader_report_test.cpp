// What the log learns of the ring reader's counters: every change at DEBUG, and at INFO a summary
// at most once a minute, so that a loaded machine that makes the reader late at every cycle does
// not grow the log by a line a tenth of a second.

#include "vad/RingReaderReport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "support/TestSupport.h"

namespace zl = zolva::log;
using namespace std::chrono_literals;

namespace {

std::vector<zl::LogEvent> at(const testsupport::LogCapture& log, zl::LogLevel level) {
  std::vector<zl::LogEvent> out;
  for (const auto& e : log.events())
    if (e.level == level) out.push_back(e);
  return out;
}

// An hour of looks ten times a second, each after a late pull and every hundredth after a
// realignment too: 61 summaries (the first at once, then one a minute), which together count every
// late pull and realignment the hour had up to the last.
TEST(RingReaderReport, AnHourOfLatePullsMakesASummaryAMinuteThatCountsThemAll) {
  testsupport::LogCapture log(zl::INFO);
  vad::RingReaderReport report;
  vad::RingReaderCounters counters;
  auto now = vad::RingReaderReport::Clock::time_point{} + 1h;
  for (int i = 0; i < 36000; ++i) {
    ++counters.latePulls;
    if (i % 100 == 0) ++counters.realigns;
    EXPECT_TRUE(report.look(counters, now));
    now += 100ms;
  }
  const auto summaries = at(log, zl::INFO);
  EXPECT_EQ(summaries.size(), 60u);
  EXPECT_TRUE(at(log, zl::DEBUG_LEVEL).empty());
  const std::regex form(R"(Ring reader, (so far|in the last (\d+) s): (\d+) late pulls, 0 resyncs, (\d+) realigns; )"
                        R"(in all: (\d+) late pulls, 0 resyncs, (\d+) realigns .*)");
  unsigned late = 0, realigns = 0;
  for (size_t i = 0; i < summaries.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(summaries[i].message, m, form)) << summaries[i].message;
    EXPECT_EQ(summaries[i].function, "pullAudio");
    if (i > 0) {
      EXPECT_EQ(m[2].str(), "60");
    }
    late += std::stoul(m[3].str());
    realigns += std::stoul(m[4].str());
    EXPECT_EQ(std::stoul(m[5].str()), late) << "the summaries add up to the counts in all";
    EXPECT_EQ(std::stoul(m[6].str()), realigns);
  }
  EXPECT_EQ(late, 35401u);
}

// Each change still reaches a DEBUG log as it happens; counters that stand still make nothing, and
// a change after a quiet minute is summarised at once.
TEST(RingReaderReport, EachChangeIsADebugRecordAndStillCountersMakeNothing) {
  testsupport::LogCapture log(zl::DEBUG_LEVEL);
  vad::RingReaderReport report;
  vad::RingReaderCounters counters;
  auto now = vad::RingReaderReport::Clock::time_point{} + 1h;
  EXPECT_FALSE(report.look(counters, now));
  counters.resyncs = 1;
  counters.lastRealign = 0;
  EXPECT_TRUE(report.look(counters, now));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(report.look(counters, now += 100ms));
  counters.latePulls = 2;
  EXPECT_TRUE(report.look(counters, now += 100ms));
  EXPECT_EQ(at(log, zl::DEBUG_LEVEL).size(), 2u);
  ASSERT_EQ(at(log, zl::INFO).size(), 1u) << "the second change waits for its minute";
  EXPECT_EQ(at(log, zl::DEBUG_LEVEL).back().message.rfind("Ring reader: 2 late pulls, 1 resyncs, 0 realigns", 0), 0u);

  // Nothing more changes: the held change is summarised once its minute has passed.
  for (int i = 0; i < 600; ++i) report.look(counters, now += 100ms);
  const auto summaries = at(log, zl::INFO);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[1].message.rfind("Ring reader, in the last 60 s: 2 late pulls, 0 resyncs, 0 realigns; ", 0), 0u)
      << summaries[1].message;

  // A change within the minute before the bridge stops is summarised at the stop.
  counters.realigns = 1;
  report.look(counters, now += 100ms);
  EXPECT_EQ(at(log, zl::INFO).size(), 2u);
  report.finish(now += 100ms);
  ASSERT_EQ(at(log, zl::INFO).size(), 3u);
  EXPECT_EQ(
      at(log, zl::INFO).back().message.rfind("Ring reader, in the last 2 s: 0 late pulls, 0 resyncs, 1 realigns; ", 0),
      0u)
      << at(log, zl::INFO).back().message;
}

}  // namespace
