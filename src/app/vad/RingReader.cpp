#include "vad/RingReader.h"

#include <algorithm>
#include <cmath>

namespace vad {

using platform::kVadReaderLatency;
using platform::kVadRingChannels;
using platform::kVadRingSamples;

RingReader::RingReader(platform::VadRing* ring, int channels, int blockSize, int sampleRate)
    : m_ring(ring), m_channels(std::clamp(channels, 0, kVadRingChannels)) {
  configure(blockSize, sampleRate);
}

void RingReader::configure(int blockSize, int sampleRate) {
  m_blockSize = std::max(blockSize, 0);
  m_driftMargin = std::max<std::int64_t>(
      kVadReaderLatency, std::int64_t(kVadReaderLatency) * std::clamp(sampleRate, 0, 1 << 20) / kDriftRate);
  m_sampleRate = std::clamp(sampleRate, 1, 1 << 20);
  m_frozenAfter = std::max<std::int64_t>(m_driftMargin, std::int64_t(m_sampleRate) * kFrozenAfterTenths / 10);
}

void RingReader::restart(int blockSize, int sampleRate) {
  configure(blockSize, sampleRate);
  // Placed anew at the next pull, where the writer is then: what it wrote at the old rate or
  // quantum says nothing of where a start at the new ones lands.
  m_readerLatency = 0;
  m_stalled = false;
  m_readerFrames = 0.0;
  m_lastPullNs = 0;
}

bool RingReader::writerDueThisCycle(std::uint64_t lastWriteNs, int numFrames) const {
  if (lastWriteNs == 0 || numFrames <= 0) return false;
  const std::uint64_t now = platform::vadNowNs();
  if (now <= lastWriteNs) return false;
  const std::uint64_t period = std::uint64_t(numFrames) * 1000000000u / std::uint64_t(m_sampleRate);
  // Half a cycle to a cycle and a half old: the writer's last cycle was the one before ours. Older,
  // it is not keeping time with the graph, and there is nothing to count on.
  const std::uint64_t age = now - lastWriteNs;
  return age > period / 2 && age < period + period / 2;
}

bool RingReader::writerKeepsTime(std::uint64_t lastWriteNs, int numFrames) const {
  if (lastWriteNs == 0 || numFrames <= 0) return false;
  const std::uint64_t now = platform::vadNowNs();
  const std::uint64_t period = std::uint64_t(numFrames) * 1000000000u / std::uint64_t(m_sampleRate);
  return now >= lastWriteNs && now - lastWriteNs < period + period / 2;
}

void RingReader::resync(std::uint64_t writePosition, std::uint64_t lastWriteNs, int numFrames) {
  m_readerLatency = kVadReaderLatency;
  platform::vadExchangeWriteTime(m_ring, 0.0);
  m_readerFrames = 0.0;
  // A writer may leave the position unreduced or off a frame: take it modulo the ring, down to a
  // frame, so every read stays inside the samples and on channel 0 of a frame.
  std::uint64_t w = writePosition % kVadRingSamples;
  w -= w % kVadRingChannels;
  // Within a graph cycle the writer and the reader run in either order. Where the writer has not
  // written yet in the reader's cycle (its last write is about a cycle old), its position is a
  // cycle short of where it is about to be; counted from there, the reader would sit a quantum
  // further behind for the whole session, as the start happened to fall. Counted as if the writer
  // had written, every start lands at the same latency. This one look can still mislead (the reader
  // late in its cycle, a write published between the two reads): the warm-up's pulls check it.
  const bool due = writerDueThisCycle(lastWriteNs, numFrames);
  std::uint64_t placed = w;
  if (due) placed = (w + std::uint64_t(numFrames) * kVadRingChannels) % kVadRingSamples;
  const std::uint64_t offset = std::uint64_t(kVadReaderLatency + m_blockSize) * kVadRingChannels % kVadRingSamples;
  m_readPosition = placed >= offset ? placed - offset : placed + kVadRingSamples - offset;
  // writeTime counts from the position read here.
  m_anchor = std::int64_t(kVadReaderLatency + m_blockSize) - (due ? std::int64_t(numFrames) : 0);
  m_warmUpCount = 0;
  m_placementChecks = kPlacementChecks;
  m_placementError = 0;
  m_placementAgreed = 0;
  m_stalled = false;
  m_lastWriteTime = 0.0;
  m_framesSinceWrite = 0;
  m_fadeLeft = 0;
  m_skipFrames = 0;
  m_skipIn = 0;
  m_keeper.restart();
  m_lastWritePosition = writePosition;
  m_resyncs.fetch_add(1, std::memory_order_release);
}

void RingReader::checkPlacement(std::int64_t& distance, std::uint64_t lastWriteNs, int numFrames, int numChannels) {
  if (m_placementChecks == 0) return;
  --m_placementChecks;
  // Only while nothing has been heard since the resynchronisation: moving the read position then
  // is silent. The warm-up counts values over the output channels.
  const std::int64_t warmUpEnd = std::int64_t(m_readerLatency) + 8 * std::int64_t(numFrames);
  if (numChannels <= 0 || m_warmUpCount >= warmUpEnd || !writerKeepsTime(lastWriteNs, numFrames)) {
    m_placementChecks = m_warmUpCount >= warmUpEnd ? 0 : m_placementChecks;
    m_placementAgreed = 0;
    return;
  }
  // Where the writer is at the end of this cycle, against where the resynchronisation meant it to
  // be: latency + B + F ahead of the reader before the reader's own pull of the cycle.
  const std::int64_t writerAtCycleEnd = distance + (writerDueThisCycle(lastWriteNs, numFrames) ? numFrames : 0);
  const std::int64_t error = writerAtCycleEnd - (std::int64_t(m_readerLatency) + m_blockSize + numFrames);
  // Only a start further behind than meant is moved: that is where the misleading looks leave it (a
  // write published while the reader looked, a reader late in its cycle). Nearer than meant is left
  // to the distance rule.
  if (error <= 0 || error > numFrames) {
    m_placementAgreed = 0;
    return;
  }
  // One pull can be misled the same way as the start: two in a row have to agree.
  m_placementAgreed = error == m_placementError ? m_placementAgreed + 1 : 1;
  m_placementError = error;
  if (m_placementAgreed < 2) return;
  const std::int64_t ringFrames = std::int64_t(kVadRingSamples / kVadRingChannels);
  const std::int64_t moved = ((error % ringFrames) + ringFrames) % ringFrames;
  m_readPosition = (m_readPosition + std::uint64_t(moved) * kVadRingChannels) % kVadRingSamples;
  m_anchor -= error;
  distance -= error;
  m_placementAgreed = 0;
  m_placementError = 0;
}

std::int64_t RingReader::distanceNear(std::uint64_t position, std::uint64_t writePosition, std::int64_t expected) {
  std::uint64_t w = writePosition % kVadRingSamples;
  w -= w % kVadRingChannels;
  const std::int64_t ringFrames = std::int64_t(kVadRingSamples / kVadRingChannels);
  const std::int64_t frames =
      std::int64_t(((w + kVadRingSamples - position % kVadRingSamples) % kVadRingSamples) / kVadRingChannels);
  // frames + k laps, k the one that lands nearest `expected`.
  const std::int64_t laps = (expected - frames + (expected >= frames ? ringFrames / 2 : -ringFrames / 2)) / ringFrames;
  return frames + laps * ringFrames;
}

void RingReader::read(float* const* channels, int numChannels, int numFrames, std::uint64_t position,
                      std::int64_t readable, bool fadeOut, float from, float step, int rampFrames, bool add) const {
  const int n = std::min(numChannels, m_channels);
  const std::int64_t fadeOutFrom = fadeOut ? readable - kRingFadeFrames : std::min<std::int64_t>(readable, numFrames);
  // Frames at full gain (after the ramp, before any fade-out) are a plain copy: most blocks are
  // nothing else. The ramped and faded frames around them take the general loop.
  const int plainFrom = add ? numFrames : std::clamp(rampFrames, 0, numFrames);
  const int plainTo = add ? numFrames : int(std::clamp<std::int64_t>(fadeOutFrom, plainFrom, numFrames));
  const auto general = [&](int first, int last) {
    for (int f = first; f < last; ++f) {
      float gain = f < rampFrames ? from + step * float(f) : 1.0f;
      if (f >= fadeOutFrom) gain *= f >= readable ? 0.0f : float(readable - f) / float(kRingFadeFrames + 1);
      const std::uint64_t frame = (position + std::uint64_t(f) * kVadRingChannels) % kVadRingSamples;
      for (int c = 0; c < n; ++c) {
        const float value = gain == 1.0f   ? boundedRingSample(platform::vadLoadSample(m_ring, frame + c))
                            : gain == 0.0f ? 0.0f
                                           : gain * boundedRingSample(platform::vadLoadSample(m_ring, frame + c));
        channels[c][f] = add ? channels[c][f] + value : value;
      }
    }
  };
  general(0, plainFrom);
  if (plainTo > plainFrom && platform::kVadPlainSamples) {
    // In the spans between the ring's wraps, a loop over plain memory.
    std::uint64_t first = (position + std::uint64_t(plainFrom) * kVadRingChannels) % kVadRingSamples;
    for (int f = plainFrom; f < plainTo;) {
      const int room = int((kVadRingSamples - first) / kVadRingChannels);
      const int span = std::min(plainTo - f, room);
      const float* in = m_ring->samples + first;
      for (int c = 0; c < n; ++c) {
        float* out = channels[c] + f;
        for (int i = 0; i < span; ++i)
          out[i] = boundedRingSample(in[std::size_t(i) * kVadRingChannels + std::size_t(c)]);
      }
      f += span;
      first = (first + std::uint64_t(span) * kVadRingChannels) % kVadRingSamples;
    }
  } else if (plainTo > plainFrom) {
    const std::uint64_t first = (position + std::uint64_t(plainFrom) * kVadRingChannels) % kVadRingSamples;
    for (int c = 0; c < n; ++c) {
      float* out = channels[c];
      std::uint64_t index = first + std::uint64_t(c);
      for (int f = plainFrom; f < plainTo; ++f) {
        out[f] = boundedRingSample(platform::vadLoadSample(m_ring, index));
        index += kVadRingChannels;
        if (index >= kVadRingSamples) index -= kVadRingSamples;
      }
    }
  }
  general(plainTo, numFrames);
}

RingReaderCounters RingReader::counters() const {
  RingReaderCounters counters;
  counters.pulls = m_pulls.load(std::memory_order_relaxed);
  counters.framesPlayed = m_framesPlayed.load(std::memory_order_relaxed);
  counters.resyncs = m_resyncs.load(std::memory_order_acquire);
  counters.realigns = m_realigns.load(std::memory_order_acquire);
  counters.caughtWriter = m_caughtWriter.load(std::memory_order_relaxed);
  counters.distance = m_distance.load(std::memory_order_relaxed);
  counters.lastRealign = m_lastRealign.load(std::memory_order_relaxed);
  counters.latePulls = m_latePulls.load(std::memory_order_acquire);
  counters.working = m_working.load(std::memory_order_relaxed);
  counters.writerTurn = m_writerTurn.load(std::memory_order_relaxed);
  return counters;
}

void RingReader::clearSamples() {
  for (std::uint64_t i = 0; i < kVadRingSamples; ++i) platform::vadStoreSample(m_ring, i, 0.0f);
}

WriterTurn RingReader::writerTurn(std::uint64_t writePosition, std::uint64_t lastWriteNs, int numFrames) const {
  // The writer's position did not move since the last pull: it missed a cycle (or this reader runs
  // twice in one). The distance is not judged until it runs again.
  if (writePosition == m_lastWritePosition) return WriterTurn::Stalled;
  if (lastWriteNs == 0) return WriterTurn::Unknown;
  if (!writerKeepsTime(lastWriteNs, numFrames)) return WriterTurn::Stalled;
  // A write about half a cycle old tells nothing: this pull comes late in its cycle (as a
  // processor's does for a while after it was held up), and a write of this cycle and one of the
  // cycle before look alike. Judged either way, a run of such looks would move the reader a
  // quantum off for good while the keeper took it for its distance; as unknown, the keeper takes
  // whichever turn puts the reader on its distance.
  const std::uint64_t now = platform::vadNowNs();
  const std::uint64_t period = std::uint64_t(numFrames) * 1000000000u / std::uint64_t(m_sampleRate);
  const std::uint64_t age = now > lastWriteNs ? now - lastWriteNs : 0;
  if (age > period * kTurnUnsureFrom / 100 && age < period * (100 - kTurnUnsureFrom) / 100) return WriterTurn::Unknown;
  return writerDueThisCycle(lastWriteNs, numFrames) ? WriterTurn::Due : WriterTurn::Wrote;
}

void RingReader::notePullTime(int numFrames) {
  const std::uint64_t now = platform::vadNowNs();
  const std::uint64_t last = m_lastPullNs;
  m_lastPullNs = now;
  if (last == 0 || numFrames <= 0 || now <= last) return;
  // Later than a cycle and a half after the last pull: at least one cycle went without one, and the
  // writer's frames of it wait in the ring (the distance keeper moves the reader past them).
  const std::uint64_t period = std::uint64_t(numFrames) * 1000000000u / std::uint64_t(m_sampleRate);
  if (now - last > period + period / 2) m_latePulls.fetch_add(1, std::memory_order_release);
}

void RingReader::countRealign(std::int64_t shift) {
  // Frames skipped count as read for the drift rule (and frames played again as not read).
  m_readerFrames += double(shift);
  m_lastRealign.store(shift, std::memory_order_relaxed);
  m_realigns.fetch_add(1, std::memory_order_release);
}

bool RingReader::planQuietSkip(std::int64_t readable, std::int64_t shift) {
  const int n = m_channels;
  if (n <= 0 || shift <= 0) return false;
  // A stretch shorter than a cross-fade is no better place than here; one shorter than the move
  // takes what it has, and the rest of the move is judged again after it.
  const std::int64_t wanted = std::min<std::int64_t>(shift, kRingFadeFrames);
  std::int64_t start = 0;
  std::int64_t run = 0;
  for (std::int64_t f = 0; f < readable && run < shift; ++f) {
    const std::uint64_t frame = (m_readPosition + std::uint64_t(f) * kVadRingChannels) % kVadRingSamples;
    bool quiet = true;
    for (int c = 0; c < n && quiet; ++c)
      quiet =
          std::fabs(boundedRingSample(platform::vadLoadSample(m_ring, frame + std::uint64_t(c)))) <= kRingQuietLevel;
    if (quiet) {
      if (run++ == 0) start = f;
    } else if (run >= wanted) {
      break;
    } else {
      run = 0;
    }
  }
  if (run < wanted) return false;
  m_skipIn = start;
  m_skipFrames = run;
  return true;
}

bool RingReader::pull(float* const* channels, int numChannels, int numFrames) {
  if (!m_ring || numFrames < 0) return false;
  m_pulls.store(m_pulls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  notePullTime(numFrames);
  // The writer runs at the same moment as the reader, on another core. The position is read again
  // after the stamp until it holds still, so that a write published between the two reads is never
  // counted by its stamp but missed by the position (a few tries, never a wait).
  std::uint64_t writePosition = __atomic_load_n(&m_ring->writePosition, __ATOMIC_ACQUIRE);
  std::uint64_t lastWriteNs = platform::vadLastWriteNs(m_ring);
  for (int tries = 0; tries < 3; ++tries) {
    const std::uint64_t again = __atomic_load_n(&m_ring->writePosition, __ATOMIC_ACQUIRE);
    if (again == writePosition) break;
    writePosition = again;
    lastWriteNs = platform::vadLastWriteNs(m_ring);
  }

  if (__atomic_load_n(&m_ring->reset, __ATOMIC_ACQUIRE) != 0) {
    __atomic_exchange_n(&m_ring->reset, std::uint8_t(0), __ATOMIC_ACQ_REL);
    resync(writePosition, lastWriteNs, numFrames);
    return false;
  }

  const std::uint8_t active = __atomic_load_n(&m_ring->active, __ATOMIC_ACQUIRE);
  if (active != m_lastActive) {
    m_lastActive = active;
    if (active == 0) {
      clearSamples();
      return false;
    }
  }
  if (active == 0) return false;

  m_readerFrames += numFrames;
  const double writeTime = platform::vadLoadWriteTime(m_ring);
  if (m_stalled) {
    if (writeTime == 0.0) {
      m_readerFrames = 0.0;
      return false;
    }
    // The writer is back: start over behind it.
    m_stalled = false;
    resync(writePosition, lastWriteNs, numFrames);
    return false;
  }
  if (writeTime != m_lastWriteTime) {
    m_lastWriteTime = writeTime;
    m_framesSinceWrite = 0;
  } else {
    m_framesSinceWrite += numFrames;
  }
  if (m_readerLatency == 0) {
    // Never placed behind the writer (no resynchronisation asked for yet): do it now.
    resync(writePosition, lastWriteNs, numFrames);
    return false;
  }
  // The writer's clock stood still although `active` is still set: nothing written since the
  // resynchronisation for the drift margin, or nothing for longer than any late cycle the writer
  // makes up with silence. It died or is no longer scheduled: treat it like `active` going to 0
  // instead of resynchronising into what is left in the ring and replaying it.
  if ((writeTime == 0.0 && m_readerFrames > double(m_driftMargin + numFrames)) ||
      m_framesSinceWrite >= m_frozenAfter + numFrames) {
    m_stalled = true;
    m_readerFrames = 0.0;
    platform::vadExchangeWriteTime(m_ring, 0.0);
    m_lastWriteTime = 0.0;
    clearSamples();
    return false;
  }

  // The drift rule. Every frame the reader read and every frame the writer counted in writeTime
  // moved the two positions by as much, so `distance + frames read - frames written` stays what the
  // resynchronisation made it, whichever side was late and for how long (the keeper makes up a
  // reader's late cycles, the writer its own with silence). Only counts that disagree with the
  // positions beyond the margin (a writer's clock that drifts from its position, a writer's
  // garbage, a writer that lapped the reader) start over. Written so that a writeTime that is not a
  // number counts as drift: the resynchronisation zeroes it, where a plain comparison would never
  // fire again.
  const double readSoFar = m_readerFrames - numFrames;
  const double expected = double(m_anchor) + writeTime - readSoFar;
  const std::int64_t ringFrames = std::int64_t(kVadRingSamples / kVadRingChannels);
  const std::int64_t quantum = std::max(numFrames, m_blockSize);
  if (!(std::fabs(expected) < double(ringFrames))) {
    resync(writePosition, lastWriteNs, numFrames);
    return false;
  }
  std::int64_t distance = distanceNear(m_readPosition, writePosition, std::int64_t(std::llround(expected)));
  if (!(std::fabs(double(distance) - expected) <= double(m_driftMargin + numFrames)) ||
      distance > ringFrames - 2 * quantum) {
    resync(writePosition, lastWriteNs, numFrames);
    return false;
  }

  const WriterTurn turn = writerTurn(writePosition, lastWriteNs, numFrames);
  checkPlacement(distance, lastWriteNs, numFrames, numChannels);
  // Keeping the distance: from the first pull that sounds, the keeper judges it.
  const std::int64_t warmUpEnd = std::int64_t(m_readerLatency) + 8 * std::int64_t(numFrames);
  if (m_warmUpCount >= warmUpEnd && m_fadeLeft == 0 && m_skipFrames == 0) {
    const std::int64_t meant = std::int64_t(m_readerLatency) + m_blockSize + numFrames;
    const std::int64_t shift = m_keeper.look(DistanceLook{distance, turn, numFrames, meant});
    if (shift != 0 && !(shift > 0 && planQuietSkip(distance, shift))) {
      m_fadePosition = m_readPosition;
      m_fadeShift = shift;
      m_fadeLeft = kRingFadeFrames;
      const std::int64_t moved = ((shift % ringFrames) + ringFrames) % ringFrames;
      m_readPosition = (m_readPosition + std::uint64_t(moved) * kVadRingChannels) % kVadRingSamples;
      countRealign(shift);
      distance -= shift;
    }
  }
  m_working.store(m_keeper.workingDistance(), std::memory_order_relaxed);
  m_writerTurn.store(int(turn), std::memory_order_relaxed);
  m_distance.store(distance, std::memory_order_relaxed);
  // Frames the writer has not written yet are never played (they hold audio a lap old): silence
  // instead, and the audio before them fades out once the writer seems to have stopped (it wrote
  // nothing since the last pull) or they are in this very block.
  const bool writerMoved = writePosition != m_lastWritePosition;
  m_lastWritePosition = writePosition;
  const bool fadeOut = distance < numFrames || (!writerMoved && distance < numFrames + kRingFadeFrames);
  if (fadeOut) m_caughtWriter.fetch_add(1, std::memory_order_relaxed);

  if (m_skipFrames > 0 && m_skipIn < numFrames) {
    // The quiet stretch starts in this block: the frames up to it, then those after it. Both ends
    // of the stretch are quiet, so the two meet without a step and without a cross-fade.
    const int before = int(std::max<std::int64_t>(m_skipIn, 0));
    const std::int64_t skip = m_skipFrames;
    m_skipFrames = 0;
    m_skipIn = 0;
    read(channels, numChannels, before, m_readPosition, distance, false, 1.0f, 0.0f, 0, false);
    m_readPosition = (m_readPosition + std::uint64_t(skip) * kVadRingChannels) % kVadRingSamples;
    countRealign(skip);
    distance -= skip;
    const std::int64_t readable = distance - before;
    const int after = numFrames - before;
    const bool fadeAfter = readable < after || (!writerMoved && readable < after + kRingFadeFrames);
    float* rest[kVadRingChannels];
    const int n = std::min(numChannels, m_channels);
    for (int c = 0; c < n; ++c) rest[c] = channels[c] + before;
    read(rest, n, after, (m_readPosition + std::uint64_t(before) * kVadRingChannels) % kVadRingSamples, readable,
         fadeAfter, 1.0f, 0.0f, 0, false);
    m_distance.store(distance, std::memory_order_relaxed);
  } else {
    if (m_skipFrames > 0) m_skipIn -= numFrames;
    const int fadeDone = kRingFadeFrames - m_fadeLeft;
    const int fading = std::min(m_fadeLeft, numFrames);
    const float fadeStep = 1.0f / float(kRingFadeFrames + 1);
    const float fadeFrom = float(fadeDone + 1) * fadeStep;
    read(channels, numChannels, numFrames, m_readPosition, distance, fadeOut, fading > 0 ? fadeFrom : 1.0f,
         fading > 0 ? fadeStep : 0.0f, fading, false);
    if (fading > 0) {
      // The cross-fade's way out: the stream the reader left, fading to nothing over the same frames.
      const std::int64_t fadeReadable = distanceNear(m_fadePosition, writePosition, distance + m_fadeShift);
      read(channels, numChannels, fading, m_fadePosition, fadeReadable, fadeReadable < fading, 1.0f - fadeFrom,
           -fadeStep, fading, true);
      m_fadePosition = (m_fadePosition + std::uint64_t(numFrames) * kVadRingChannels) % kVadRingSamples;
      m_fadeLeft -= fading;
    }
  }

  // The warm-up counts values over all output channels, not frames: after each resynchronisation
  // the first latency + 8 x F values are silence.
  for (int f = 0; f < numFrames && m_warmUpCount < warmUpEnd; ++f) {
    for (int c = 0; c < numChannels && m_warmUpCount < warmUpEnd; ++c) {
      channels[c][f] = 0.0f;
      ++m_warmUpCount;
    }
  }
  m_readPosition = (m_readPosition + std::uint64_t(numFrames) * kVadRingChannels) % kVadRingSamples;
  for (int c = m_channels; c < numChannels; ++c) std::fill(channels[c], channels[c] + numFrames, 0.0f);
  m_framesPlayed.fetch_add(std::uint64_t(numFrames), std::memory_order_relaxed);
  return true;
}

}  // namespace vad
