#include "vad/RingReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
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
void connect(RingFixture& fx, vad::RingReader& reader, int n = 2, int f = kB) {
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

// A writer that keeps writing but drifts: its clock moves, so the drift check resynchronises rather
// than taking it for a dead one.
TEST(RingReader, DriftingLiveWriterIsResynchronisedNotSilenced) {
  RingFixture fx;
  fx.write(8192);
  fx.ring->active = 1;
  vad::RingReader reader(fx.ring.get(), 2, kB);
  connect(fx, reader);
  const auto before = reader.resyncCount();
  // The writer runs slow: 448 frames per 512 read, until the drift passes the bound.
  for (int i = 0; i < 60 && reader.resyncCount() == before; ++i) {
    fx.write(448);
    Outputs out(2, kB);
    reader.pull(out.get(), 2, kB);
    ASSERT_FALSE(reader.stalled());
  }
  EXPECT_EQ(reader.resyncCount(), before + 1);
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
    if (!reader.pull(out.get(), 8, kB)) continue;
    ++written;
    for (int c = 0; c < 8; ++c) {
      for (float v : out.data[std::size_t(c)]) {
        if (v == 0.0f) continue;
        const long value = long(v);
        ASSERT_EQ(float(value), v);
        ASSERT_EQ(value % 10, c + 1) << "channel " << c;
      }
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(written, 0);
}

}  // namespace
