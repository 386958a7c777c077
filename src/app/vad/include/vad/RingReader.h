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
// Beyond the drift rule the reader keeps the distance to the writer that it started with: when a
// late or doubled cycle on either side has moved it off that distance for good, it moves back with a
// short cross-fade (a realignment; the rule is DistanceKeeper's), or, moving forward, by skipping a
// quiet stretch of the frames ahead when they hold one (where the writer made up the cycles a stalled
// graph skipped with silence, which would otherwise be heard after the stall); and it never plays what the writer
// has not written yet (those frames are silence, the audio before them fades out). Pulls that come
// more than a cycle and a half after the one before are counted as late.

#include <atomic>
#include <cstdint>

#include "platform/SampleLimit.h"
#include "platform/VadRing.h"
#include "vad/DistanceKeeper.h"

namespace vad {

// Largest magnitude a sample read from the ring keeps (the processor's output is bounded alike).
constexpr float kRingSampleLimit = platform::kSampleLimit;

// Length of the cross-fade of a realignment, and of the fade-out before frames not yet written.
constexpr int kRingFadeFrames = 256;
// Below this on every channel (-100 dBFS) a frame is quiet: a realignment forward skips quiet frames
// rather than audio where the frames ahead hold a stretch of them.
constexpr float kRingQuietLevel = 1.0e-5f;
// The rate at which the drift rule's margin is the reader latency itself. At other rates the margin is
// the same time (never fewer frames): a late writer stands still for milliseconds, not frames, and at
// 96 kHz 2,048 frames are shorter than a stall the writer makes up with silence.
constexpr int kDriftRate = 48000;
// A writer's last write between this share of a cycle (percent) and its complement old says nothing
// of whether it wrote in the reader's cycle or the one before.
constexpr int kTurnUnsureFrom = 35;
// Pulls after a resynchronisation that check where it placed the reader (those within the warm-up).
constexpr int kPlacementChecks = 8;
// A writer whose clock stands still for this long (tenths of a second, never fewer frames than the
// drift margin) is taken for gone: longer than the late cycles it makes up with silence, and than
// the sink helper's own watch, which clears `active` after a quarter of a second without audio.
constexpr int kFrozenAfterTenths = 3;

// The ring's value for the reader: the bound of every sample the processor takes in or hands out.
inline float boundedRingSample(float value) { return platform::boundedSample(value); }

// What the reader did so far; the audio thread counts, any thread reads (each value on its own).
struct RingReaderCounters {
  std::uint64_t pulls = 0;         // pulls with a ring (every audio cycle)
  std::uint64_t framesPlayed = 0;  // frames of pulls that returned true
  std::uint32_t resyncs = 0;
  std::uint32_t realigns = 0;
  // Pulls that came more than a cycle and a half after the one before (at least a cycle without one).
  std::uint32_t latePulls = 0;
  // Pulls that came up to the writer: they reached frames it had not written yet, or came within a
  // fade of them while it stood still (their audio fades out).
  std::uint64_t caughtWriter = 0;
  std::int64_t distance = 0;     // frames between the reader and the writer at the last pull
  std::int64_t lastRealign = 0;  // frames the last realignment moved the reader (positive: forward)
  std::int64_t working = 0;      // the working distance the reader keeps, by a cycle's end (0: not yet learned)
  // Where the writer was in the last pull's cycle (a WriterTurn: 0 wrote, 1 due, 2 unknown, 3 stalled):
  // with `distance`, the distance by the cycle's end, as the keeper judges it.
  int writerTurn = 0;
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

  // The audio device starts again at another block size or rate: the next pull starts over behind
  // the writer for them, as a fresh reader's first pull does. Only while no pull runs.
  void restart(int blockSize, int sampleRate);

  // Resynchronisations so far; the audio thread counts up, any thread reads.
  std::uint32_t resyncCount() const { return m_resyncs.load(std::memory_order_acquire); }
  std::uint32_t realignCount() const { return m_realigns.load(std::memory_order_acquire); }
  std::uint32_t latePullCount() const { return m_latePulls.load(std::memory_order_acquire); }
  RingReaderCounters counters() const;

  // Reader state, for checks.
  std::uint64_t readPosition() const { return m_readPosition; }
  int readerLatency() const { return m_readerLatency; }
  bool stalled() const { return m_stalled; }

 private:
  // The values that follow from the block size and the rate.
  void configure(int blockSize, int sampleRate);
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
  // Where the writer is in this cycle, for the distance keeper.
  WriterTurn writerTurn(std::uint64_t writePosition, std::uint64_t lastWriteNs, int numFrames) const;
  // Counts the pull late when it comes more than a cycle and a half after the last one.
  void notePullTime(int numFrames);
  // Frames from `position` to the writer's (negative when the reader is ahead of it): of the
  // distances the ring's positions allow (a lap apart), the one nearest `expected`.
  static std::int64_t distanceNear(std::uint64_t position, std::uint64_t writePosition, std::int64_t expected);
  // Reads numFrames frames from `position` into the ring's channels of the output (added to what is
  // there when `add`), the first rampFrames of them scaled by a gain going from `from` by `step` per
  // frame. Frames from `readable` on are not written yet: silence; with fadeOut the audio fades out
  // before them.
  void read(float* const* channels, int numChannels, int numFrames, std::uint64_t position, std::int64_t readable,
            bool fadeOut, float from, float step, int rampFrames, bool add) const;
  // Looks in the `readable` frames from the read position for a quiet stretch to skip instead of
  // cross-fading a move of `shift` frames forward: the first one of at least `shift` frames (or of a
  // cross-fade's length, when shorter); sets the pending skip and returns whether it found one.
  bool planQuietSkip(std::int64_t readable, std::int64_t shift);
  // The bookkeeping of a move of the read position by `shift` frames (the caller moves it).
  void countRealign(std::int64_t shift);

  platform::VadRing* const m_ring;
  const int m_channels;
  int m_blockSize = 0;
  // Frames the reader's and the writer's counts may differ from what the positions say, beyond a
  // pull, before the drift rule fires.
  std::int64_t m_driftMargin = 0;
  int m_sampleRate = kDriftRate;
  // Frames the writer's clock may stand still before the writer is taken for gone.
  std::int64_t m_frozenAfter = 0;
  std::uint64_t m_readPosition = 0;
  int m_readerLatency = 0;
  int m_warmUpCount = 0;
  // Pulls after a resynchronisation that may still check its placement, the error the last of them
  // found (frames the writer is further ahead than meant) and how many in a row found it.
  int m_placementChecks = 0;
  std::int64_t m_placementError = 0;
  int m_placementAgreed = 0;
  double m_readerFrames = 0.0;
  // Frames from the read position to the writer's, less the frames the writer counted and plus the
  // frames the reader read since the resynchronisation: what it made the distance (see the drift
  // rule).
  std::int64_t m_anchor = 0;
  std::uint8_t m_lastActive = 0;
  // The writer left `active` set but its clock stands still (killed, or no longer scheduled):
  // silence until writeTime moves again.
  bool m_stalled = false;
  double m_lastWriteTime = 0.0;
  std::int64_t m_framesSinceWrite = 0;  // frames read since writeTime last moved
  DistanceKeeper m_keeper;
  // A realignment's cross-fade: the position it comes from, the frames it moved, the frames of it
  // still to play.
  std::uint64_t m_fadePosition = 0;
  std::int64_t m_fadeShift = 0;
  int m_fadeLeft = 0;
  // A skip of a quiet stretch ahead: after m_skipIn more frames, m_skipFrames are skipped (0: none).
  std::int64_t m_skipIn = 0;
  std::int64_t m_skipFrames = 0;
  std::uint64_t m_lastWritePosition = 0;  // the writer's position at the last pull
  std::uint64_t m_lastPullNs = 0;         // when the last pull came (vadNowNs)

  std::atomic<std::uint32_t> m_resyncs{0};
  std::atomic<std::uint32_t> m_realigns{0};
  std::atomic<std::uint32_t> m_latePulls{0};
  std::atomic<std::int64_t> m_working{0};
  std::atomic<std::uint64_t> m_pulls{0};
  std::atomic<std::uint64_t> m_framesPlayed{0};
  std::atomic<std::uint64_t> m_caughtWriter{0};
  std::atomic<std::int64_t> m_distance{0};
  std::atomic<int> m_writerTurn{0};
  std::atomic<std::int64_t> m_lastRealign{0};
};

}  // namespace vad
