#include "vad/RingReader.h"

#include <algorithm>
#include <cmath>

namespace vad {

using platform::kVadReaderLatency;
using platform::kVadRingChannels;
using platform::kVadRingSamples;

RingReader::RingReader(platform::VadRing* ring, int channels, int blockSize)
    : m_ring(ring), m_channels(std::clamp(channels, 0, kVadRingChannels)), m_blockSize(std::max(blockSize, 0)) {}

void RingReader::resync(std::uint64_t writePosition) {
  m_readerLatency = kVadReaderLatency;
  platform::vadExchangeWriteTime(m_ring, 0.0);
  m_readerFrames = 0.0;
  // A writer may leave the position unreduced or off a frame: take it modulo the ring, down to a
  // frame, so every read stays inside the samples and on channel 0 of a frame.
  std::uint64_t w = writePosition % kVadRingSamples;
  w -= w % kVadRingChannels;
  const std::uint64_t offset = std::uint64_t(kVadReaderLatency + m_blockSize) * kVadRingChannels % kVadRingSamples;
  m_readPosition = w >= offset ? w - offset : w + kVadRingSamples - offset;
  m_warmUpCount = 0;
  m_stalled = false;
  m_lastWriteTime = 0.0;
  m_framesSinceWrite = 0;
  m_resyncs.fetch_add(1, std::memory_order_release);
}

void RingReader::clearSamples() {
  for (std::uint64_t i = 0; i < kVadRingSamples; ++i) platform::vadStoreSample(m_ring, i, 0.0f);
}

bool RingReader::pull(float* const* channels, int numChannels, int numFrames) {
  if (!m_ring || numFrames < 0) return false;
  const std::uint64_t writePosition = __atomic_load_n(&m_ring->writePosition, __ATOMIC_ACQUIRE);

  if (__atomic_load_n(&m_ring->reset, __ATOMIC_ACQUIRE) != 0) {
    __atomic_exchange_n(&m_ring->reset, std::uint8_t(0), __ATOMIC_ACQ_REL);
    resync(writePosition);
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
    resync(writePosition);
    return false;
  }
  if (writeTime != m_lastWriteTime) {
    m_lastWriteTime = writeTime;
    m_framesSinceWrite = 0;
  } else {
    m_framesSinceWrite += numFrames;
  }
  // Written so that a writeTime that is not a number (a writer's garbage) counts as drift: the
  // resynchronisation zeroes it, where a plain comparison would never fire again.
  if (!(std::fabs(m_readerFrames - writeTime) <= double(m_readerLatency + numFrames))) {
    // The writer's clock stood still for the whole drift window (nothing written since the last
    // resynchronisation, or nothing for longer than the reader's latency) although `active` is still
    // set: the writer died or is no longer scheduled. Treat it like `active` going to 0 instead of
    // resynchronising into what is left in the ring and replaying it.
    const bool frozen =
        m_readerLatency != 0 && (writeTime == 0.0 || m_framesSinceWrite >= std::int64_t(m_readerLatency) + numFrames);
    if (frozen) {
      m_stalled = true;
      m_readerFrames = 0.0;
      platform::vadExchangeWriteTime(m_ring, 0.0);
      m_lastWriteTime = 0.0;
      clearSamples();
      return false;
    }
    resync(writePosition);
    return false;
  }

  const std::int64_t warmUpEnd = std::int64_t(m_readerLatency) + 8 * std::int64_t(numFrames);
  for (int f = 0; f < numFrames; ++f) {
    const std::uint64_t frame = (m_readPosition + std::uint64_t(f) * kVadRingChannels) % kVadRingSamples;
    for (int c = 0; c < numChannels; ++c) {
      // The warm-up counts values over all output channels, not frames.
      if (m_warmUpCount < warmUpEnd) {
        channels[c][f] = 0.0f;
        ++m_warmUpCount;
      } else if (c < m_channels) {
        channels[c][f] = platform::vadLoadSample(m_ring, frame + c);
      }
    }
  }
  m_readPosition = (m_readPosition + std::uint64_t(numFrames) * kVadRingChannels) % kVadRingSamples;
  for (int c = m_channels; c < numChannels; ++c) std::fill(channels[c], channels[c] + numFrames, 0.0f);
  return true;
}

}  // namespace vad
