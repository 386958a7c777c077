#pragma once
// The reader side of the virtual device's ring: follows the writer at a fixed latency, resynchronises
// when asked or when the two clocks drift apart, and plays silence while the writer is away.
// pull() runs on the audio thread: no allocation, no lock, no system call; the slow follow-up of a
// resynchronisation (logging, the sample-rate rule) is left to whoever watches resyncCount().
//
// The ring can be written by any process on the machine, so what it holds is outside input: samples
// that are not finite are read as silence and the others are bounded to kRingSampleLimit, so that
// nothing downstream (filter states above all) ever sees a value it cannot recover from.
//
// Beyond the drift rule the reader keeps its distance to the writer: when a late cycle on either
// side has moved it off its target for good, it moves back with a short cross-fade (a realignment);
// and it never plays what the writer has not written yet (those frames are silence, the audio before
// them fades out).

#include <atomic>
#include <cstdint>

#include "platform/SampleLimit.h"
#include "platform/VadRing.h"

namespace vad {

// Largest magnitude a sample read from the ring keeps (the processor's output is bounded alike).
constexpr float kRingSampleLimit = platform::kSampleLimit;

// A realignment is made once the distance to the writer has stayed off its target for this many
// frames (well under a second at every rate; longer than a late cycle that the writer makes up).
constexpr int kRealignAfterFrames = 12288;
// Length of the cross-fade of a realignment, and of the fade-out before frames not yet written.
constexpr int kRingFadeFrames = 256;
// The rate at which the drift rule's margin is the reader latency itself. At other rates the margin is
// the same time (never fewer frames): a late writer stands still for milliseconds, not frames, and at
// 96 kHz 2,048 frames are shorter than a stall the writer makes up with silence.
constexpr int kDriftRate = 48000;
// Pulls after a resynchronisation that check where it placed the reader (those within the warm-up).
constexpr int kPlacementChecks = 8;

// The ring's value for the reader: 0 for NaN and infinities, the others bounded to the limit.
// Written without branches, so that a loop of it vectorises.
inline float boundedRingSample(float value) {
  std::uint32_t bits;
  __builtin_memcpy(&bits, &value, sizeof bits);
  const bool finite = (bits & 0x7f800000u) != 0x7f800000u;  // exponent all ones: not finite
  const float bounded =
      value > kRingSampleLimit ? kRingSampleLimit : (value < -kRingSampleLimit ? -kRingSampleLimit : value);
  return finite ? bounded : 0.0f;
}

// What the reader did so far; the audio thread counts, any thread reads (each value on its own).
struct RingReaderCounters {
  std::uint64_t pulls = 0;         // pulls with a ring (every audio cycle)
  std::uint64_t framesPlayed = 0;  // frames of pulls that returned true
  std::uint32_t resyncs = 0;
  std::uint32_t realigns = 0;
  // Pulls that came up to the writer: they reached frames it had not written yet, or came within a
  // fade of them while it stood still (their audio fades out).
  std::uint64_t caughtWriter = 0;
  std::int64_t distance = 0;     // frames between the reader and the writer at the last pull
  std::int64_t lastRealign = 0;  // frames the last realignment moved the reader (positive: forward)
};

class RingReader {
 public:
  // ring: the mapping, or null (then every pull returns false and touches nothing).
  // channels: the ring channels read (C, at most 8); blockSize: the block size B that the
  // resynchronisation offset is made of; sampleRate: the stream's rate, which the drift rule's margin
  // is counted in.
  RingReader(platform::VadRing* ring, int channels, int blockSize, int sampleRate = kDriftRate);

  // Fills channels[0..numChannels) with numFrames frames and returns true, or returns false and
  // leaves the buffers untouched (the caller plays silence).
  bool pull(float* const* channels, int numChannels, int numFrames);

  // Resynchronisations so far; the audio thread counts up, any thread reads.
  std::uint32_t resyncCount() const { return m_resyncs.load(std::memory_order_acquire); }
  std::uint32_t realignCount() const { return m_realigns.load(std::memory_order_acquire); }
  RingReaderCounters counters() const;

  // Reader state, for checks.
  std::uint64_t readPosition() const { return m_readPosition; }
  int readerLatency() const { return m_readerLatency; }
  bool stalled() const { return m_stalled; }

 private:
  // lastWriteNs: the writer's stamp, read with writePosition; numFrames: the pull's frames, the
  // graph's cycle (0: not known).
  void resync(std::uint64_t writePosition, std::uint64_t lastWriteNs, int numFrames);
  // Whether the writer's last write (stamped lastWriteNs) belongs to the graph cycle before the
  // reader's, so that its write of this cycle is still to come.
  bool writerDueThisCycle(std::uint64_t lastWriteNs, int numFrames) const;
  // Whether the writer wrote within the last cycle and a half: it keeps time with the graph.
  bool writerKeepsTime(std::uint64_t lastWriteNs, int numFrames) const;
  // During the warm-up after a resynchronisation: checks the start's placement against this pull's
  // look at the writer and moves the reader (and `distance`) once two pulls in a row agree it is off.
  void checkPlacement(std::int64_t& distance, std::uint64_t lastWriteNs, int numFrames, int numChannels);
  void clearSamples();
  // Frames from `position` to the writer's, negative when the reader is ahead of it.
  static std::int64_t distanceBetween(std::uint64_t position, std::uint64_t writePosition);
  // Reads numFrames frames from `position` into the ring's channels of the output (added to what is
  // there when `add`), the first rampFrames of them scaled by a gain going from `from` by `step` per
  // frame. Frames from `readable` on are not written yet: silence; with fadeOut the audio fades out
  // before them.
  void read(float* const* channels, int numChannels, int numFrames, std::uint64_t position, std::int64_t readable,
            bool fadeOut, float from, float step, int rampFrames, bool add) const;

  platform::VadRing* const m_ring;
  const int m_channels;
  const int m_blockSize;
  // Frames the reader's and the writer's counts may differ by, beyond a pull, before the drift rule
  // fires; the writer counts as frozen once it stood still for as long.
  const std::int64_t m_driftMargin;
  const int m_sampleRate;
  std::uint64_t m_readPosition = 0;
  int m_readerLatency = 0;
  int m_warmUpCount = 0;
  // Pulls after a resynchronisation that may still check its placement, the error the last of them
  // found (frames the writer is further ahead than meant) and how many in a row found it.
  int m_placementChecks = 0;
  std::int64_t m_placementError = 0;
  int m_placementAgreed = 0;
  double m_readerFrames = 0.0;
  std::uint8_t m_lastActive = 0;
  // The writer left `active` set but its clock stands still (killed, or no longer scheduled):
  // silence until writeTime moves again.
  bool m_stalled = false;
  double m_lastWriteTime = 0.0;
  std::int64_t m_framesSinceWrite = 0;  // frames read since writeTime last moved
  // Keeping the distance: which side of the target band the reader has been on (-1 too close to the
  // writer, +1 too far behind, 0 inside) and for how many frames; the position a cross-fade comes
  // from and the frames of it still to play.
  int m_offSide = 0;
  std::int64_t m_offFrames = 0;
  std::uint64_t m_fadePosition = 0;
  int m_fadeLeft = 0;
  std::uint64_t m_lastWritePosition = 0;  // the writer's position at the last pull

  std::atomic<std::uint32_t> m_resyncs{0};
  std::atomic<std::uint32_t> m_realigns{0};
  std::atomic<std::uint64_t> m_pulls{0};
  std::atomic<std::uint64_t> m_framesPlayed{0};
  std::atomic<std::uint64_t> m_caughtWriter{0};
  std::atomic<std::int64_t> m_distance{0};
  std::atomic<std::int64_t> m_lastRealign{0};
};

}  // namespace vad
