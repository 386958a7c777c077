#pragma once
// What the log learns of the ring reader's counters. On a loaded machine they move many times a
// second (a late pull at every cycle the graph wakes the program late): each change is a DEBUG
// record, as it happens, and the INFO record is a summary of what changed, at most one per interval.

#include <chrono>
#include <string>

#include "vad/RingReader.h"

namespace vad {

class RingReaderReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kSummaryInterval = std::chrono::minutes(1);

  explicit RingReaderReport(Clock::duration interval = kSummaryInterval) : m_interval(interval) {}

  // One look at the counters (the bridge's thread looks ten times a second): a change is logged at
  // DEBUG; the changes since the last summary go to INFO once the interval since it has passed (the
  // first change at once). Whether the counters changed since the last look.
  bool look(const RingReaderCounters& counters, Clock::time_point now);

  // The bridge stops: changes not yet in a summary go to INFO now, so that none is left out.
  void finish(Clock::time_point now);

  // The counters in full: "Ring reader: N late pulls, N resyncs, N realigns (the last by N frames),
  // keeps ...".
  static std::string describe(const RingReaderCounters& c);

 private:
  // The same without the prefix: "N late pulls, ...", as a summary's totals.
  static std::string counts(const RingReaderCounters& c);
  static bool same(const RingReaderCounters& a, const RingReaderCounters& b) {
    return a.latePulls == b.latePulls && a.resyncs == b.resyncs && a.realigns == b.realigns;
  }
  void summarise(const RingReaderCounters& counters, Clock::time_point now);

  const Clock::duration m_interval;
  RingReaderCounters m_seen;
  RingReaderCounters m_summarised;
  Clock::time_point m_summarisedAt;
  bool m_everSummarised = false;
};

}  // namespace vad
