#pragma once
// The measurement stimuli of the endpoint service: the stimulus the last prepare left for the
// next start, the starts that may run at once, and the one recording that may run at a time.

#include <mutex>
#include <optional>

#include "CallPlaces.h"

#include "zio/endpoint/stimuli.pb.h"

class StimuliSession {
 public:
  // Up to maxStarts StartStimuli calls run at once.
  explicit StimuliSession(int maxStarts) : m_starts(maxStarts) {}

  // Keeps the stimulus for the next start; none when it was refused (a start after a refused
  // prepare must not play the stimulus before it).
  void prepare(const std::optional<zio::endpoint::StimuliPrepare>& stimulus) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_prepared = stimulus;
  }
  // A copy of the prepared stimulus; false when none is prepared.
  bool prepared(zio::endpoint::StimuliPrepare& out) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_prepared) return false;
    out = *m_prepared;
    return true;
  }
  // A place for a running StartStimuli.
  endpoint_detail::CallPlaces::Place takeStartPlace() { return m_starts.take(); }
  // Held by the one running recording for its whole length; only ever try-locked.
  std::unique_lock<std::mutex> tryBeginRecording() {
    return std::unique_lock<std::mutex>(m_recording, std::try_to_lock);
  }

 private:
  std::mutex m_mutex;
  std::optional<zio::endpoint::StimuliPrepare> m_prepared;
  std::mutex m_recording;
  endpoint_detail::CallPlaces m_starts;
};
