/*
 * Turns snapshots of the ring reader's counters into log lines: a debug line at each change, and
 * an info summary at most once per interval. Each look keeps the newest snapshot in m_seen, while
 * m_summarised holds the one last summarised, and the gap between them decides whether a summary
 * is owed. A last call to finish writes what is still owed.
 */
#include "vad/RingReaderReport.h"

#include "log/log.h"

namespace vad {

bool RingReaderReport::look(const RingReaderCounters& counters, Clock::time_point now) {
  const bool changed = !same(counters, m_seen);
  if (changed) {
    m_seen = counters;
    ZLOG_UNDER(zolva::log::DEBUG_LEVEL, "pullAudio", "%s", describe(counters).c_str());
  }
  // Tested even when this look brought no change: a change seen inside the interval waits in
  // m_seen until a later look finds the interval over.
  if (!same(m_seen, m_summarised) && (!m_everSummarised || now - m_summarisedAt >= m_interval)) summarise(m_seen, now);
  return changed;
}

void RingReaderReport::finish(Clock::time_point now) {
  // The interval is not waited for here, and only counters already passed to look are covered.
  if (!same(m_seen, m_summarised)) summarise(m_seen, now);
}

void RingReaderReport::summarise(const RingReaderCounters& counters, Clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_everSummarised ? now - m_summarisedAt
                                                                                         : std::chrono::seconds(0));
  std::string text = "Ring reader, ";
  text += m_everSummarised ? "in the last " + std::to_string(seconds.count()) + " s: " : "so far: ";
  // Differences from the last summary, so m_summarised may be replaced only after the text is
  // built: 5 resyncs then and 7 now give "2 resyncs", with 7 in the totals.
  text += std::to_string(counters.latePulls - m_summarised.latePulls) + " late pulls, " +
          std::to_string(counters.resyncs - m_summarised.resyncs) + " resyncs, " +
          std::to_string(counters.realigns - m_summarised.realigns) + " realigns; in all: " + counts(counters);
  ZLOG_UNDER(zolva::log::INFO, "pullAudio", "%s", text.c_str());
  m_summarised = counters;
  m_summarisedAt = now;
  m_everSummarised = true;
}

std::string RingReaderReport::describe(const RingReaderCounters& c) { return "Ring reader: " + counts(c); }

std::string RingReaderReport::counts(const RingReaderCounters& c) {
  // The last realign is signed: positive for frames skipped, negative for frames played again.
  return std::to_string(c.latePulls) + " late pulls, " + std::to_string(c.resyncs) + " resyncs, " +
         std::to_string(c.realigns) + " realigns (the last by " + std::to_string(c.lastRealign) + " frames), keeps " +
         std::to_string(c.working) + " frames to the writer, reached the writer in " + std::to_string(c.caughtWriter) +
         " of " + std::to_string(c.pulls) + " pulls, " + std::to_string(c.framesPlayed) + " frames played, " +
         std::to_string(c.distance) + " frames behind the writer";
}

}  // namespace vad
