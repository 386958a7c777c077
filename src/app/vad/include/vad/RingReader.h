#pragma once
// The reader side of the virtual device's ring: follows the writer at a fixed latency, resynchronises
// when asked or when the two clocks drift apart, and plays silence while the writer is away.
// pull() runs on the audio thread: no allocation, no lock, no system call; the slow follow-up of a
// resynchronisation (logging, the sample-rate rule) is left to whoever watches resyncCount().

#include <atomic>
#include <cstdint>

#include "platform/VadRing.h"

namespace vad {

class RingReader {
 public:
  // ring: the mapping, or null (then every pull returns false and touches nothing).
  // channels: the ring channels read (C, at most 8); blockSize: the block size B that the
  // resynchronisation offset is made of.
  RingReader(platform::VadRing* ring, int channels, int blockSize);

  // Fills channels[0..numChannels) with numFrames frames and returns true, or returns false and
  // leaves the buffers untouched (the caller plays silence).
  bool pull(float* const* channels, int numChannels, int numFrames);

  // Resynchronisations so far; the audio thread counts up, any thread reads.
  std::uint32_t resyncCount() const { return m_resyncs.load(std::memory_order_acquire); }

  // Reader state, for checks.
  std::uint64_t readPosition() const { return m_readPosition; }
  int readerLatency() const { return m_readerLatency; }
  bool stalled() const { return m_stalled; }

 private:
  void resync(std::uint64_t writePosition);
  void clearSamples();

  platform::VadRing* const m_ring;
  const int m_channels;
  const int m_blockSize;
  std::uint64_t m_readPosition = 0;
  int m_readerLatency = 0;
  int m_warmUpCount = 0;
  double m_readerFrames = 0.0;
  std::uint8_t m_lastActive = 0;
  // The writer left `active` set but its clock stands still (killed, or no longer scheduled):
  // silence until writeTime moves again.
  bool m_stalled = false;
  double m_lastWriteTime = 0.0;
  std::int64_t m_framesSinceWrite = 0;  // frames read since writeTime last moved
  std::atomic<std::uint32_t> m_resyncs{0};
};

}  // namespace vad
