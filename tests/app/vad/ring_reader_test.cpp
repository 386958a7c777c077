#include "vad/RingReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "RingFixture.h"

using platform::kVadRingSamples;
using vadtest::Outputs;
using vadtest::ringValue;
using vadtest::RingFixture;

namespace {

constexpr int kB = 512;

// Connects the way the bridge does (reset set) and makes the first pull, which resynchronises.
// The writer's last write is stamped now: a test thread descheduled for a few milliseconds since it
// wrote would otherwise look like a writer whose write of the cycle is still to come, and the start
// would be placed a quantum nearer (what a loaded machine did to these tests now and then). Tests of
// the placement itself keep the stamp they set (freshStamp false).
void connect(RingFixture& fx, vad::RingReader& reader, int n = 2, int f = kB, bool freshStamp = true) {
  if (freshStamp && fx.ring->lastWriteNs != 0) platform::vadNoteWrite(fx.ring.get());
  fx.ring->reset = 1;
  Outputs out(n, f);
  ASSERT_FALSE(reader.pull(out.get(), n, f));
}

// Reads `blocks` lock-step blocks (the writer writes F frames, the reader pulls F) and returns the
// output channels' values frame by frame, channel by channel (frame-major), with the pull results.
std::vector<float> lockStep(RingFixture& fx, vad::RingReader& reader, int blocks, int n, int f, int writerChannels,
                            std::vector<bool>* results = nullptr) {
  std::vector<float> values;
  for (int b = 0; b < blocks; ++b) {
    fx.write(f, writerChannels);
    Outputs out(n, f, 0.0f);
    const bool ok = reader.pull(out.get(), n, f);
    if (results) results->push_back(ok);
    for (int i = 0; i < f; ++i) {
      for (int c = 0; c < n; ++c) values.push_back(out.data[std::size_t(c)][std::size_t(i)]);
    }
  }
  return values;
}

TEST(RingReader, FirstPullResynchronisesBehindTheWriterWithoutTouchingTheBuffers) {
  struct Case {
    std::uint64_t writePosition;
    std::uint64_t expected;
  };
  const std::uint64_t offset = (2048 + kB) * 8;  // 20,480 samples
  const std::vector<Case> cases = {
      {100000, 100000 - offset},                      // plainly behind
      {800, 800 + kVadRingSamples - offset},          // wraps below 0
      {offset, 0},                                    // exactly at the start
      {3 * kVadRingSamples + 30003, 30000 - offset},  // unreduced and off a frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writePosition);
    RingFixture fx;
    fx.ring->writePosition = c.writePosition;
    fx.ring->writeTime = 1234.0;
    fx.ring->active = 1;
    fx.ring->reset = 1;
    vad::RingReader reader(fx.ring.get(), 2, kB);
    Outputs out(2, kB);
    EXPECT_FALSE(reader.pull(out.get(), 2, kB));
    EXPECT_TRUE(out.allEqual(-7.0f));
    EXPECT_EQ(fx.ring->reset, 0);
    EXPECT_EQ(platform::vadLoadWriteTime(fx.ring.get()), 0.0);
    EXPECT_EQ(reader.readPosition(), c.expected);
    EXPECT_EQ(reader.readerLatency(), 2048);
    EXPECT_EQ(reader.resyncCount(), 1u);
  }
}

// Within a graph cycle the writer and the reader run in either order. A start where the writer's
// write of the cycle is still to come (its last write is a cycle old) lands at the same latency as
// one where it came first: the same samples at the same pulls, the same distance. Starts where the
// writer never stamped its writes, or stands still, are placed as they always were.
TEST(RingReader, AStartLandsAtTheSameLatencyWhicheverRanFirstInItsCycle) {
  constexpr int kRate = 48000;
  const std::uint64_t period = std::uint64_t(kB) * 1000000000u / kRate;
  const auto start = [&](bool writerFirst, std::uint64_t age, std::vector<float>& values) {
    RingFixture fx;
    fx.ring->active = 1;
    vad::RingReader reader(fx.ring.get(), 2, kB, kRate);
    fx.write(16384 - kB);
    if (writerFirst) fx.write(kB);
    if (age != 0) fx.ring->lastWriteNs = platform::vadNowNs() - age;
    connect(fx, reader, 2, kB, false);
    if (!writerFirst) fx.write(kB);  // the writer's turn in the same cycle, after the reader
    values = lockStep(fx, reader, 16, 2, kB, 8);
    return reader.counters().distance;
  };
  std::vector<float> first, second;
  const std::int64_t placed = start(true, 0, first);
  EXPECT_EQ(start(false, period, second), placed);
  EXPECT_EQ(second, first);
  // Stamps that say nothing of this cycle: never stamped (0), or the writer stood still for cycles.
  for (const std::uint64_t age : {std::uint64_t(0), 3 * period}) {
    SCOPED_TRACE(age);
    std::vector<float> values;
    RingFixture fx;
    fx.ring->active = 1;
    vad::RingReader reader(fx.ring.get(), 2, kB, kRate);
    fx.write(16384 - kB);
    fx.ring->lastWriteNs = age == 0 ? 0 : platform::vadNowNs() - age;
    connect(fx, reader, 2, kB, false);
    EXPECT_EQ(reader.readPosition(), std::uint64_t(16384 - kB - 2048 - kB) * 8);
  }
}

// The one look at the writer that a start is placed from can be wrong: the writer runs at the same
// moment as the reader and publishes its write between the reader's reads of the position and of
// the stamp, or the reader runs late in its cycle. The pulls of the warm-up that follow tell the
// right place; the reader moves there before the first sound, whichever order the two keep after.
TEST(RingReader, AStartPlacedFromAMisleadingLookMovesToTheSameLatencyBeforeItsFirstSound) {
  constexpr int kRate = 48000;
  struct Look {
    const char* what;
    bool writtenBefore;  // the cycle's write is in the position the reader resynchronises from
    double stampAge;     // age of the writer's stamp at the resynchronisation, in cycles
  };
  const Look truth{"a true look", true, 0.0};
  const Look looks[] = {
      {"a write published between the reads of the position and of the stamp", false, 0.0},
      {"a reader late in its cycle by more than half of it", false, 1.7},
  };
  struct Graph {
    int n;
    int f;
  };
  // Two channels at 512 frames: a warm-up of six pulls; eight at 1,024: one and a quarter.
  for (const Graph g : {Graph{2, 512}, Graph{8, 1024}}) {
    const std::uint64_t period = std::uint64_t(g.f) * 1000000000u / kRate;
    for (const bool writerFirst : {true, false}) {
      const auto start = [&](const Look& look, std::int64_t* distance) {
        RingFixture fx;
        fx.ring->active = 1;
        vad::RingReader reader(fx.ring.get(), g.n, g.f, kRate);
        fx.write(16384 - g.f);
        if (look.writtenBefore) fx.write(g.f);
        fx.ring->lastWriteNs = platform::vadNowNs() - std::uint64_t(look.stampAge * double(period));
        connect(fx, reader, g.n, g.f, false);
        if (!look.writtenBefore) fx.write(g.f);
        std::vector<float> values;
        for (int b = 0; b < 12; ++b) {
          // The writer's stamp tells the reader which ran first in the cycle.
          if (writerFirst) fx.write(g.f);
          if (!writerFirst) fx.ring->lastWriteNs = platform::vadNowNs() - period;
          Outputs out(g.n, g.f, 0.0f);
          reader.pull(out.get(), g.n, g.f);
          if (!writerFirst) fx.write(g.f);
          for (int i = 0; i < g.f; ++i) {
            for (int c = 0; c < g.n; ++c) values.push_back(out.data[std::size_t(c)][std::size_t(i)]);
          }
        }
        *distance = reader.counters().distance;
        EXPECT_EQ(reader.realignCount(), 0u);
        return values;
      };
      std::int64_t placed = 0;
      const std::vector<float> expected = start(truth, &placed);
      ASSERT_NE(std::count(expected.begin(), expected.end(), 0.0f), long(expected.size())) << "nothing heard";
      for (const Look& look : looks) {
        SCOPED_TRACE(::testing::Message()
                     << g.n << " channels at " << g.f << ", writer first " << writerFirst << ", " << look.what);
        std::int64_t distance = 0;
        const std::vector<float> values = start(look, &distance);
        EXPECT_EQ(distance, placed);
        ASSERT_EQ(values.size(), expected.size());
        const auto first = std::mismatch(values.begin(), values.end(), expected.begin()).first;
        EXPECT_TRUE(first == values.end()) << "value " << (first - values.begin()) << " differs";
      }
    }
  }
}

TEST(RingReader, WarmUpSilenceCountsValuesOverAllOutputChannels) {
  struct Case {
    int n;
    long zeroValues;
  };
  // 2,048 + 8 x 512 values: 3,072 frames at two channels, 768 frames at eight.
  for (const Case& c : {Case{2, 6144}, Case{8, 6144}}) {
    SCOPED_TRACE(c.n);
    RingFixture fx;
    fx.write(4096);
    fx.ring->active = 1;
    vad::RingReader reader(fx.ring.get(), c.n, kB);
    connect(fx, reader, c.n);
    std::vector<bool> results;
    const auto values = lockStep(fx, reader, 12, c.n, kB, 8, &results);
    for (bool ok : results) EXPECT_TRUE(ok);
    long firstSound = -1;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] != 0.0f) {
        firstSound = long(i);
        break;
      }
    }
    EXPECT_EQ(firstSound, c.zeroValues);
    // From there on the reader plays the writer's frames 2,048 + B behind it, channel c from ring
    // channel c. The resync came after 4,096 frames, so output frame i is writer frame i + 1,536.
    for (std::size_t i = std::size_t(c.zeroValues); i < values.size(); ++i) {
      const long frame = long(i) / c.n;
      const int channel = int(i) % c.n;
      ASSERT_EQ(values[i], ringValue(frame + 4096 - 2048 - kB, channel)) << "value " << i;
    }
  }
}

// Blocks of 1,000 frames never line up with the ring's 65,536: one of them starts before the ring's
// end and goes on at its start. Every frame of it, on every channel, is the writer's next one.
TEST(RingReader, ABlockAcrossTheRingsEndPlaysEveryFrameInOrder) {
  constexpr int kF = 1000;
  constexpr int kN = 3;
  RingFixture fx;
  fx.write(4096);
  fx.ring->active = 1;
  vad::RingReader reader(fx.ring.get(), kN, kF);
  connect(fx, reader, kN, kF);
  std::vector<bool> results;
  const auto values = lockStep(fx, reader, 70, kN, kF, 8, &results);
  ASSERT_GT(70L * kF + 4096 - 2048 - kF, long(platform::kVadRingFrames) + kF);  // the reads pass the end
  for (bool ok : results) ASSERT_TRUE(ok);
  const std::size_t warmUp = 2048 + 8 * kF;
  for (std::size_t i = warmUp; i < values.size(); ++i) {
    const long frame = long(i) / kN;
    const int channel = int(i) % kN;
    ASSERT_EQ(values[i], ringValue(frame + 4096 - 2048 - kF, channel)) << "value " << i;
  }
}

TEST(RingReader, ChannelsBeyondTheBridgeChannelsAreSilentAndNarrowWritersLeaveZeros) {
  RingFixture fx;
  fx.write(4096);
  fx.ring->active = 1;
  vad::RingReader reader(fx.ring.get(), 3, kB);  // C = 3
  connect(fx, reader, 6);
  const auto values = lockStep(fx, reader, 20, 6, kB, 2);  // the writer now writes two channels
  const std::size_t last = values.size() - 6;              // the last frame, written by the narrow writer
  EXPECT_EQ(values[last + 0], ringValue(4096 + 20 * kB - 2048 - kB - 1, 0));
  EXPECT_EQ(values[last + 1], ringValue(4096 + 20 * kB - 2048 - kB - 1, 1));
  for (int c = 2; c < 6; ++c) EXPECT_EQ(values[last + std::size_t(c)], 0.0f) << c;
}

TEST(RingReader, InactiveWriterClearsTheRingOnceAndSilencesUntilItIsBack) {
  RingFixture fx;
  fx.write(8192);
  fx.ring->active = 1;
  vad::RingReader reader(fx.ring.get(), 2, kB);
  connect(fx, reader);
  lockStep(fx, reader, 8, 2, kB, 8);

  fx.ring->active = 0;
  Outputs out(2, kB);
  EXPECT_FALSE(reader.pull(out.get(), 2, kB));
  for (std::uint64_t i = 0; i < kVadRingSamples; ++i) ASSERT_EQ(fx.ring->samples[i], 0.0f) << i;
  EXPECT_TRUE(out.allEqual(-7.0f));
  // Further pulls while inactive: false, and the ring is not cleared again (a write shows it).
  fx.ring->samples[5] = 1.0f;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(reader.pull(out.get(), 2, kB));
  EXPECT_EQ(fx.ring->samples[5], 1.0f);
  EXPECT_TRUE(out.allEqual(-7.0f));

  // Back to active: read in the same pull.
  fx.ring->active = 1;
  fx.write(kB);
  EXPECT_TRUE(reader.pull(out.get(), 2, kB));
}

TEST(RingReader, DriftBeyondLatencyAndBlockResynchronisesOnce) {
  struct Case {
    const char* name;
    double writeTimeShift;  // added to writeTime before the pull
    bool resync;
  };
  const std::vector<Case> cases = {
      {"lags beyond", -(2048 + kB) - 1.0, true},  {"leads beyond", (2048 + kB) + 1.0, true},
      {"lags at the bound", -(2048 + kB), false}, {"leads at the bound", (2048 + kB), false},
      {"not a number", std::nan(""), true},       {"infinite", HUGE_VAL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingFixture fx;
    fx.write(8192);
    fx.ring->active = 1;
    vad::RingReader reader(fx.ring.get(), 2, kB);
    connect(fx, reader);
    lockStep(fx, reader, 4, 2, kB, 8);
    const auto before = reader.resyncCount();
    fx.write(kB);
    platform::vadAddWriteTime(fx.ring.get(), c.writeTimeShift);
    Outputs out(2, kB);
    EXPECT_EQ(reader.pull(out.get(), 2, kB), !c.resync);
    EXPECT_EQ(reader.resyncCount(), before + (c.resync ? 1u : 0u));
    if (c.resync) {
      EXPECT_TRUE(out.allEqual(-7.0f));
      EXPECT_EQ(platform::vadLoadWriteTime(fx.ring.get()), 0.0);
      const std::uint64_t w = fx.ring->writePosition;
      EXPECT_EQ(reader.readPosition(), (w + kVadRingSamples - (2048 + kB) * 8) % kVadRingSamples);
    }
  }
}

// A writer that stands still for a while (its thread, or a player before it, was late) and then
// makes the missed frames up with silence: the reader rides it out at every rate, and the margin of
// the drift rule is the same time at every rate, never fewer frames than the reader latency.
TEST(RingReader, LateWriterIsRiddenOutAndDriftMarginIsTheSameTimeAtEveryRate) {
  struct Case {
    int rate;
    int frames;  // the graph's quantum at that rate
    std::int64_t margin;
  };
  const std::vector<Case> cases = {{44100, 512, 2048}, {48000, 512, 2048}, {96000, 1024, 4096}, {192000, 2048, 8192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // 43 ms without a write, then the writer makes the four quanta up at once and plays on.
    {
      RingFixture fx;
      fx.write(16384);
      fx.ring->active = 1;
      vad::RingReader reader(fx.ring.get(), 2, c.frames, c.rate);
      connect(fx, reader, 2, c.frames);
      lockStep(fx, reader, 8, 2, c.frames, 8);
      const auto before = reader.counters();
      Outputs out(2, c.frames);
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(reader.pull(out.get(), 2, c.frames)) << "pull " << i << " of the stall";
      fx.write(4 * c.frames);
      std::vector<bool> results;
      lockStep(fx, reader, 8, 2, c.frames, 8, &results);
      const auto after = reader.counters();
      EXPECT_EQ(std::count(results.begin(), results.end(), false), 0);
      EXPECT_FALSE(reader.stalled());
      EXPECT_EQ(after.resyncs, before.resyncs);
      EXPECT_EQ(after.distance, before.distance);
    }
    // The drift rule's bound, from both sides.
    for (const std::int64_t shift : {c.margin + c.frames, c.margin + c.frames + 1}) {
      for (const int sign : {-1, 1}) {
        RingFixture fx;
        fx.write(16384);
        fx.ring->active = 1;
        vad::RingReader reader(fx.ring.get(), 2, c.frames, c.rate);
        connect(fx, reader, 2, c.frames);
        lockStep(fx, reader, 4, 2, c.frames, 8);
        const auto before = reader.resyncCount();
        fx.write(c.frames);
        platform::vadAddWriteTime(fx.ring.get(), double(sign * shift));
        Outputs out(2, c.frames);
        const bool beyond = shift > c.margin + c.frames;
        EXPECT_EQ(reader.pull(out.get(), 2, c.frames), !beyond) << "shift " << sign * shift;
        EXPECT_EQ(reader.resyncCount(), before + (beyond ? 1u : 0u)) << "shift " << sign * shift;
      }
    }
  }
}

TEST(RingReader, EmptyRequestsWriteNothingAndStillAdvance) {
  RingFixture fx;
  fx.write(8192);
  fx.ring->active = 1;
  vad::RingReader reader(fx.ring.get(), 2, kB);
  connect(fx, reader);
  const auto position = reader.readPosition();
  Outputs out(2, kB);
  EXPECT_TRUE(reader.pull(out.get(), 0, kB));
  EXPECT_EQ(reader.readPosition(), (position + kB * 8) % kVadRingSamples);
  EXPECT_TRUE(reader.pull(out.get(), 2, 0));
  EXPECT_TRUE(out.allEqual(-7.0f));
  EXPECT_FALSE(reader.pull(out.get(), 2, -1));
}

TEST(RingReader, WithoutARingEveryPullFailsAndTouchesNothing) {
  vad::RingReader reader(nullptr, 2, kB);
  Outputs out(2, kB);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(reader.pull(out.get(), 2, kB));
  EXPECT_TRUE(out.allEqual(-7.0f));
  EXPECT_EQ(reader.resyncCount(), 0u);
}

// A writer killed with `active` still set: once the reader has played what the writer wrote, it
// goes silent (no replay of what is left in the ring, whatever the warm-up covers), clears the ring
// and comes back behind a returning writer.
TEST(RingReader, FrozenWriterGoesSilentWithoutReplayAndRecoversWhenItWritesAgain) {
  for (int n : {2, 8}) {
    SCOPED_TRACE(n);
    RingFixture fx;
    fx.write(8192);
    fx.ring->active = 1;
    vad::RingReader reader(fx.ring.get(), 2, kB);
    connect(fx, reader, n);
    lockStep(fx, reader, 16, n, kB, 8);
    const auto resyncsBefore = reader.resyncCount();
    const long lastWritten = fx.written - 1;

    // The writer stops; the reader keeps pulling. It plays what is still ahead of it, then nothing
    // but silence.
    int pulls = 0;
    bool passedTheWriter = false;
    while (!reader.stalled() && pulls < 100) {
      Outputs out(n, kB, 0.0f);
      const bool ok = reader.pull(out.get(), n, kB);
      ++pulls;
      if (!ok) passedTheWriter = true;
      if (passedTheWriter) {
        EXPECT_TRUE(out.allEqual(0.0f)) << "replay at pull " << pulls;
      }
      if (ok && !passedTheWriter) {
        // Still the writer's own frames, in order.
        EXPECT_LE(out.data[0][kB - 1], ringValue(lastWritten, 0));
      }
    }
    ASSERT_TRUE(reader.stalled());
    EXPECT_LE(reader.resyncCount(), resyncsBefore + 1);
    for (std::uint64_t i = 0; i < kVadRingSamples; ++i) ASSERT_EQ(fx.ring->samples[i], 0.0f) << i;
    Outputs marked(n, kB);
    const auto resyncsStalled = reader.resyncCount();
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(reader.pull(marked.get(), n, kB));
    EXPECT_TRUE(marked.allEqual(-7.0f));
    EXPECT_EQ(reader.resyncCount(), resyncsStalled);

    // A writer comes back: one false pull that resynchronises behind it, then its audio.
    fx.write(4096);
    EXPECT_FALSE(reader.pull(marked.get(), n, kB));
    EXPECT_FALSE(reader.stalled());
    EXPECT_EQ(reader.resyncCount(), resyncsStalled + 1);
    const auto values = lockStep(fx, reader, 12, n, kB, 8);
    EXPECT_EQ(values[values.size() - std::size_t(n)], ringValue(fx.written - 1 - 2048 - kB, 0));
  }
}

// A writer that keeps writing but drifts (its clock runs slow): its clock moves, so the reader never
// takes it for a dead one, and the reader moves back to its distance with a cross-fade each time the
// drift has taken it off, before the drift rule would drop a block and start over.
TEST(RingReader, DriftingLiveWriterIsRealignedNotSilencedOrResynchronised) {
  RingFixture fx;
  fx.write(8192);
  fx.ring->active = 1;
  vad::RingReader reader(fx.ring.get(), 2, kB);
  connect(fx, reader);
  const auto before = reader.counters();
  // 448 frames written per 512 read, for 200 pulls: 12,800 frames of drift, five times the bound.
  for (int i = 0; i < 200; ++i) {
    fx.write(448);
    Outputs out(2, kB);
    ASSERT_TRUE(reader.pull(out.get(), 2, kB)) << i;
    ASSERT_FALSE(reader.stalled());
  }
  const auto after = reader.counters();
  EXPECT_EQ(after.resyncs, before.resyncs);
  EXPECT_GE(after.realigns, before.realigns + 4);
}

// The ring is written by whoever opens it: samples that are not finite come out as silence, huge
// ones bounded, and everything a player can mean passes bit for bit.
TEST(RingReader, HostileSamplesAreSilencedOrBoundedAndOrdinaryOnesPassExactly) {
  struct Case {
    float in;
    float out;
  };
  const float limit = vad::kRingSampleLimit;
  const std::vector<Case> cases = {
      {std::nanf(""), 0.0f},
      {-std::nanf(""), 0.0f},
      {HUGE_VALF, 0.0f},
      {-HUGE_VALF, 0.0f},
      {1e30f, limit},
      {-3e38f, -limit},
      {std::nextafter(limit, 100.0f), limit},
      {limit, limit},
      {-limit, -limit},
      {0.999969f, 0.999969f},
      {-1.0f, -1.0f},
      {4.0f, 4.0f},
      {1e-40f, 1e-40f},  // subnormal: the audio path flushes those itself
      {-0.0f, -0.0f},
  };
  RingFixture fx;
  fx.write(8192);
  fx.ring->active = 1;
  vad::RingReader reader(fx.ring.get(), 2, kB);
  connect(fx, reader);
  lockStep(fx, reader, 12, 2, kB, 8);  // past the warm-up
  // One block whose frame k carries case k on channel 0 and its negation on channel 1.
  std::vector<float> block(std::size_t(kB) * 2, 0.25f);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    block[2 * k] = cases[k].in;
    block[2 * k + 1] = -cases[k].in;
  }
  platform::vadWriteFrames(fx.ring.get(), block.data(), 2, kB);
  // The reader is 2,048 + B behind: pull until it reaches that block.
  std::vector<float> seen;
  for (int b = 0; b < 6; ++b) {
    fx.write(kB, 2);
    Outputs out(2, kB, 0.0f);
    ASSERT_TRUE(reader.pull(out.get(), 2, kB));
    if (out.data[0][kB - 1] == 0.25f) {
      for (int f = 0; f < kB; ++f) {
        seen.push_back(out.data[0][std::size_t(f)]);
        seen.push_back(out.data[1][std::size_t(f)]);
      }
    }
  }
  ASSERT_EQ(seen.size(), block.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    for (int c = 0; c < 2; ++c) {
      const float got = seen[2 * k + std::size_t(c)];
      if (!std::isfinite(cases[k].in)) {
        EXPECT_EQ(got, 0.0f);
        continue;
      }
      const float expected = c == 0 ? cases[k].out : -cases[k].out;
      EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " != " << expected;
    }
  }
  EXPECT_EQ(reader.resyncCount(), 1u);
}

// Frames of a 1 kHz sine at 48 kHz on every ring channel, continuing the writer's frame count, for
// checking that what the reader plays has no step.
struct SineWriter {
  explicit SineWriter(RingFixture& fx) : fx(fx) {}
  // fadeIn: the frames that rise from silence, as the sink helper writes after a gap it made up.
  void write(int frames, int fadeIn = 0) {
    std::vector<float> block(std::size_t(frames) * 8);
    for (int f = 0; f < frames; ++f) {
      for (int c = 0; c < 8; ++c) block[std::size_t(f) * 8 + c] = value(phase + f);
    }
    platform::vadWriteFrames(fx.ring.get(), block.data(), 8, std::uint32_t(frames), std::uint32_t(fadeIn));
    phase += frames;
  }
  static float value(long n) { return 0.5f * float(std::sin(2.0 * M_PI * double(n) / 48.0)); }
  RingFixture& fx;
  long phase = 0;
};

// The largest second difference of a signal: a 0.5 sine at 1 kHz / 48 kHz has at most
// 0.5 x (2 pi / 48)^2 = 0.0086, and a short linear fade adds a little at its ends; a step into or out
// of silence, or a jump in phase, has ten times that or more.
constexpr float kStepFree = 3 * 0.0086f;
float largestSecondDifference(const std::vector<float>& x) {
  float largest = 0.0f;
  for (std::size_t i = 2; i < x.size(); ++i) largest = std::max(largest, std::fabs(x[i] - 2 * x[i - 1] + x[i - 2]));
  return largest;
}

struct Pulled {
  std::vector<float> channel0;
  void pull(vad::RingReader& reader, int f = kB) {
    Outputs out(2, f, 0.0f);
    if (!reader.pull(out.get(), 2, f)) std::fill(out.data[0].begin(), out.data[0].end(), 0.0f);
    channel0.insert(channel0.end(), out.data[0].begin(), out.data[0].end());
  }
};

// Cycles where one side did not run move the reader off its distance to the writer. A writer that
// makes up its missed cycles with silence brings it back itself; otherwise the reader moves back to
// the distance it started with within a second (the loop runs one), with a cross-fade, and counts
// it, a single cycle as well as more; either way there is no resynchronisation and no step. Cycles
// the graph skipped for both sides (a stalled processor holds the whole graph up), which the writer
// makes up with silence all the same, are skipped where that silence lies: the audio plays on as it
// was written, with no silence beyond the writer's short fades.
TEST(RingReader, LateCyclesOnEitherSideEndAtTheTargetDistanceWithoutAStep) {
  struct Case {
    const char* name;
    int writerMisses;  // cycles in a row the writer writes nothing
    bool writerFills;  // then writes silence for them
    int readerMisses;  // cycles in a row the reader does not pull
    int graphSkips;    // cycles in a row neither runs, then the writer writes silence for them
    std::uint32_t realigns;
    int offTarget;  // frames the distance ends off its target
  };
  const std::vector<Case> cases = {
      {"writer late two cycles, made up with silence", 2, true, 0, 0, 0, 0},
      {"writer late four cycles, made up with silence", 4, true, 0, 0, 0, 0},
      {"writer loses one cycle", 1, false, 0, 0, 1, 0},
      {"writer loses two cycles", 2, false, 0, 0, 1, 0},
      {"writer loses three cycles", 3, false, 0, 0, 1, 0},
      {"reader late one cycle", 0, false, 1, 0, 1, 0},
      {"reader late two cycles", 0, false, 2, 0, 1, 0},
      {"reader late thirty cycles", 0, false, 30, 0, 1, 0},
      {"graph skips one cycle", 0, false, 0, 1, 1, 0},
      {"graph skips three cycles", 0, false, 0, 3, 1, 0},
      {"graph skips seven cycles", 0, false, 0, 7, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingFixture fx;
    SineWriter writer(fx);
    writer.write(8192);
    fx.ring->active = 1;
    vad::RingReader reader(fx.ring.get(), 2, kB);
    connect(fx, reader);
    Pulled pulled;
    for (int i = 0; i < 20; ++i) {
      writer.write(kB);
      pulled.pull(reader);
    }
    // The connecting pull played nothing: the writer is a block further ahead than it placed it.
    const auto start = reader.counters();
    ASSERT_EQ(start.distance, 2048 + 2 * kB);
    const std::size_t from = pulled.channel0.size() - 4;
    for (int i = 0; i < c.writerMisses; ++i) pulled.pull(reader);
    if (c.writerFills) {
      platform::vadFadeOutTail(fx.ring.get(), 128);
      platform::vadWriteFrames(fx.ring.get(), nullptr, 8, std::uint32_t(c.writerMisses * kB));
    }
    for (int i = 0; i < c.readerMisses; ++i) writer.write(kB);
    if (c.graphSkips) {
      platform::vadFadeOutTail(fx.ring.get(), 128);
      platform::vadWriteFrames(fx.ring.get(), nullptr, 8, std::uint32_t(c.graphSkips * kB));
      // The player was held up with the graph: its audio goes on where it stopped.
    }
    // A second at 48 kHz.
    for (int i = 0; i < 94; ++i) {
      writer.write(kB, (c.writerFills || c.graphSkips) && i == 0 ? 128 : 0);
      pulled.pull(reader);
    }
    const auto end = reader.counters();
    EXPECT_EQ(end.distance, 2048 + 2 * kB + c.offTarget);
    EXPECT_EQ(end.resyncs, start.resyncs);
    EXPECT_EQ(end.realigns - start.realigns, c.realigns);
    const std::vector<float> played(pulled.channel0.begin() + long(from), pulled.channel0.end());
    EXPECT_LT(largestSecondDifference(played), kStepFree);
    if (c.realigns) {
      EXPECT_EQ(end.lastRealign, std::int64_t(c.readerMisses - c.writerMisses + c.graphSkips) * kB);
    }
    if (c.graphSkips) {
      // The writer's fade-out and fade-in meet: a few frames near silence, never a cycle of it.
      std::size_t run = 0, longest = 0;
      for (float v : played) {
        run = std::fabs(v) < 1e-3f ? run + 1 : 0;
        longest = std::max(longest, run);
      }
      EXPECT_LT(longest, 16u);
    }
  }
}

// A start lands at a fresh start's distance to the writer (latency, block and pull), whether it is
// the first one, one asked for by the writer (reset) or the device's restart at another rate and
// block, and whatever the writer does just after it: one that stood still through the graph's change
// and then made up its cycles with silence leaves the reader further behind than meant, at the
// first sound or after it. The reader goes to the meant distance, skipping that silence, and stays.
TEST(RingReader, AStartLandsAtAFreshStartsDistanceWhateverTheWriterMadeUpAfterIt) {
  struct Case {
    const char* name;
    bool restart;  // the device's restart at `block` and `rate`; otherwise the writer's reset
    int block;
    int rate;
    int at;      // pulls after the start at which the writer makes up its cycles
    int quanta;  // cycles of silence it makes up beyond those of the pulls
  };
  const std::vector<Case> cases = {
      {"a reset, the writer steady", false, kB, 48000, 0, 0},
      {"a reset, five cycles made up before the first sound", false, kB, 48000, 2, 5},
      {"a reset, five cycles made up at the first sound", false, kB, 48000, 6, 5},
      {"a reset, five cycles made up a second after it", false, kB, 48000, 60, 5},
      {"a reset, a quantum made up: kept as it is", false, kB, 48000, 6, 1},
      {"a restart at 96 kHz, the writer steady", true, kB, 96000, 0, 0},
      {"a restart at 96 kHz, five cycles made up at the first sound", true, kB, 96000, 6, 5},
      {"a restart at twice the block, the writer steady", true, 2 * kB, 48000, 0, 0},
      {"a restart at twice the block, three cycles made up", true, 2 * kB, 48000, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingFixture fx;
    SineWriter writer(fx);
    writer.write(8192);
    fx.ring->active = 1;
    vad::RingReader reader(fx.ring.get(), 2, kB);
    connect(fx, reader);
    Pulled pulled;
    for (int i = 0; i < 20; ++i) {
      writer.write(kB);
      pulled.pull(reader);
    }
    ASSERT_EQ(reader.counters().distance, 2048 + 2 * kB);
    if (c.restart) {
      reader.restart(c.block, c.rate);
    } else {
      fx.ring->reset = 1;
    }
    for (int i = 0; i < 120; ++i) {
      if (i == c.at && c.quanta > 0) {
        platform::vadFadeOutTail(fx.ring.get(), 128);
        platform::vadWriteFrames(fx.ring.get(), nullptr, 8, std::uint32_t(c.quanta * c.block));
      }
      writer.write(c.block, i == c.at && c.quanta > 0 ? 128 : 0);
      pulled.pull(reader, c.block);
    }
    const auto end = reader.counters();
    EXPECT_EQ(end.resyncs, 2u);
    const std::int64_t fresh = 2048 + 2 * std::int64_t(c.block);
    EXPECT_EQ(end.distance, c.quanta == 1 ? fresh + c.block : fresh);
    EXPECT_EQ(end.working, end.distance);
  }
}

// A reader that pulls about half a cycle after the writer wrote (late in its cycle, as a processor
// does for a while after it was held up) cannot tell from the writer's stamp whether that write was
// this cycle's or the last: it keeps its distance, where taking it either way would move it a
// quantum off (and, for as long as it pulls that late, keep it there as its distance).
TEST(RingReader, APullHalfACycleAfterTheWriteKeepsTheDistance) {
  constexpr int kRate = 48000;
  const std::uint64_t period = std::uint64_t(kB) * 1000000000u / kRate;
  for (const std::uint64_t share : {40u, 50u, 60u}) {
    SCOPED_TRACE(share);
    RingFixture fx;
    fx.write(8192);
    fx.ring->active = 1;
    vad::RingReader reader(fx.ring.get(), 2, kB, kRate);
    connect(fx, reader);
    lockStep(fx, reader, 20, 2, kB, 8);
    const auto before = reader.counters();
    ASSERT_EQ(before.working, 2048 + 2 * kB);
    for (int i = 0; i < 30; ++i) {
      fx.write(kB);
      fx.ring->lastWriteNs = platform::vadNowNs() - period * share / 100;
      Outputs out(2, kB, 0.0f);
      ASSERT_TRUE(reader.pull(out.get(), 2, kB));
    }
    lockStep(fx, reader, 20, 2, kB, 8);
    const auto after = reader.counters();
    EXPECT_EQ(after.realigns, before.realigns);
    EXPECT_EQ(after.distance, before.distance);
    EXPECT_EQ(after.resyncs, before.resyncs);
  }
}

// A pull that comes more than a cycle and a half after the one before is counted late (cycles of
// 100 ms here, so that pulls made one after the other are never late on a loaded machine), and the
// cycles the writer wrote meanwhile are skipped: the reader is back at its distance, with one
// realignment and no resynchronisation.
TEST(RingReader, APullACycleAndAHalfAfterTheLastIsCountedLateAndTheReaderMovesBack) {
  constexpr int F = 4800;
  RingFixture fx;
  fx.write(16384);
  fx.ring->active = 1;
  vad::RingReader reader(fx.ring.get(), 2, F, 48000);
  connect(fx, reader, 2, F);
  lockStep(fx, reader, 8, 2, F, 8);
  const auto before = reader.counters();
  EXPECT_EQ(before.latePulls, 0u);
  EXPECT_EQ(before.working, 2048 + 2 * F);
  // Two cycles without a pull; the writer wrote them, and the third.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fx.write(F);
  fx.write(F);
  lockStep(fx, reader, 8, 2, F, 8);
  const auto after = reader.counters();
  EXPECT_EQ(after.latePulls, 1u);
  EXPECT_EQ(after.realigns, before.realigns + 1);
  EXPECT_EQ(after.lastRealign, 2 * F);
  EXPECT_EQ(after.resyncs, before.resyncs);
  EXPECT_EQ(after.distance, before.distance);
}

// A writer that stops for as long as the reader's lead allows, then makes its cycles up: the reader
// comes up to the last frame written, fading out before it (beyond it the ring holds audio a lap
// old), and plays on from the made-up silence without a step, a resynchronisation or a realignment.
// The writer runs after the reader in each cycle here, so that the reader's lead is at its shortest.
TEST(RingReader, ReaderThatComesUpToAStoppedWriterFadesOutAndPlaysOnWithoutAStep) {
  RingFixture fx;
  SineWriter writer(fx);
  writer.write(65536);  // a full lap: everything ahead of the writer is old audio
  fx.ring->active = 1;
  vad::RingReader reader(fx.ring.get(), 2, kB);
  writer.write(kB);
  connect(fx, reader);
  Pulled pulled;
  for (int i = 0; i < 20; ++i) {
    pulled.pull(reader);
    writer.write(kB);
  }
  const std::size_t from = pulled.channel0.size() - 4;
  const auto before = reader.counters();
  ASSERT_EQ(before.distance, 2048 + kB);
  for (int i = 0; i < 5; ++i) pulled.pull(reader);  // the writer misses the next four cycles
  const auto during = reader.counters();
  EXPECT_EQ(during.distance, kB);
  EXPECT_EQ(during.caughtWriter, before.caughtWriter + 1);
  EXPECT_LT(std::fabs(pulled.channel0.back()), 0.5f / 256);  // faded out up to the writer
  platform::vadWriteFrames(fx.ring.get(), nullptr, 8, 4 * kB);
  writer.write(kB, 128);
  for (int i = 0; i < 20; ++i) {
    pulled.pull(reader);
    writer.write(kB);
  }
  const auto after = reader.counters();
  EXPECT_EQ(after.distance, 2048 + kB);
  EXPECT_EQ(after.resyncs, before.resyncs);
  EXPECT_EQ(after.realigns, before.realigns);
  const std::vector<float> played(pulled.channel0.begin() + long(from), pulled.channel0.end());
  EXPECT_LT(largestSecondDifference(played), kStepFree);
}

// A writer on another thread, writing as fast as it can while the reader pulls: whatever the
// interleaving, every value read is silence or a sample the writer wrote for that channel.
TEST(RingReader, ConcurrentWriterNeverTearsWhatTheReaderTakes) {
  RingFixture fx;
  fx.ring->active = 1;
  fx.ring->reset = 1;
  vad::RingReader reader(fx.ring.get(), 8, kB);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) fx.write(256);
  });
  int written = 0;
  for (int i = 0; i < 2000; ++i) {
    Outputs out(8, kB, 0.0f);
    const auto before = reader.counters();
    if (!reader.pull(out.get(), 8, kB)) continue;
    // A pull that caught up with the writer fades out before what is not written yet, and one that
    // realigns cross-fades: their values are scaled on purpose.
    const auto after = reader.counters();
    if (after.caughtWriter != before.caughtWriter || after.realigns != before.realigns) continue;
    ++written;
    for (int c = 0; c < 8; ++c) {
      for (float v : out.data[std::size_t(c)]) {
        if (v == 0.0f) continue;
        const float scaled = v * vadtest::kRingValueScale;
        const long value = long(scaled);
        ASSERT_EQ(float(value), scaled);
        ASSERT_EQ(value % 10, c + 1) << "channel " << c;
      }
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(written, 0);
}

}  // namespace
