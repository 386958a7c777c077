/*
 * Checks a bounded queue of audio blocks: rounding and refusal of sizes, order of delivery,
 * refusal when full or empty, and null destinations. Where data moves, the sample values carry the
 * block's number, so a popped block shows which push it came from and whether channels or frames
 * were mixed up. FifoTestAccess sets the two counters directly, which reaches their wrap-around
 * without billions of pushes. The last test runs one pushing thread against the popping test
 * thread.
 */
#include "endpoint/audio/Fifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace audio {
struct FifoTestAccess {
  // Equal counts mean an empty queue, so call this before the first push and while no other thread
  // uses the queue.
  static void setCounts(Fifo& fifo, uint32_t count) {
    fifo.m_writeCount.store(count);
    fifo.m_readCount.store(count);
  }
};
}  // namespace audio

namespace {

// A block of 2 channels x 3 frames whose samples encode the block number.
struct Block {
  // Tag 100 gives 100, 101, 102 on channel 0 and 110, 111, 112 on channel 1.
  explicit Block(float tag) {
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 3; ++i) data[c][i] = tag + 10.0f * c + i;
  }
  float data[2][3];
  // These point into this object's own data, so a copied Block would still point at the samples of
  // the first.
  const float* ptrs[2] = {data[0], data[1]};
};

TEST(Fifo, CapacityRoundsUpToAPowerOfTwo) {
  const struct { unsigned capacity, elements; } cases[] = {{1, 1}, {5, 8}, {8, 8}, {9, 16}, {17, 32}};
  for (const auto& c : cases) EXPECT_EQ(audio::Fifo(2, 3, c.capacity).getNumElements(), c.elements) << c.capacity;
}

TEST(Fifo, RefusesEmptySizes) {
  EXPECT_THROW(audio::Fifo(2, 3, 0), std::invalid_argument);
  EXPECT_THROW(audio::Fifo(0, 3, 4), std::invalid_argument);
  EXPECT_THROW(audio::Fifo(2, 0, 4), std::invalid_argument);
  // One above 2^31, the largest power of two in 32 bits, so there is no size to round up to.
  EXPECT_THROW(audio::Fifo(2, 3, 0x80000001u), std::invalid_argument);
}

TEST(Fifo, FillsToItsSizeAndKeepsOrder) {
  audio::Fifo fifo(2, 3, 5);
  EXPECT_TRUE(fifo.empty());
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(fifo.push(Block(100.0f * i).ptrs)) << i;
  EXPECT_TRUE(fifo.full());
  EXPECT_FALSE(fifo.push(Block(-1).ptrs));

  float out[2][3];
  float* dst[2] = {out[0], out[1]};
  ASSERT_TRUE(fifo.pop(dst));
  EXPECT_EQ(out[0][0], 0.0f);
  EXPECT_EQ(out[1][2], 12.0f);
  // The freed place takes block 800, which comes out last, after 100 to 700.
  EXPECT_TRUE(fifo.push(Block(800).ptrs));
  for (int i = 1; i <= 8; ++i) {
    ASSERT_TRUE(fifo.pop(dst));
    EXPECT_EQ(out[0][1], 100.0f * i + 1) << i;
  }
  EXPECT_FALSE(fifo.pop(dst));
}

TEST(Fifo, CountsWrappingPast32BitsKeepTheFillLevel) {
  audio::Fifo fifo(2, 3, 4);
  // Starting two below 2^32, four pushes carry the write count past zero to 2; the unsigned
  // difference from the read count is still 4.
  audio::FifoTestAccess::setCounts(fifo, 0xFFFFFFFEu);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fifo.push(Block(float(i)).ptrs));
  EXPECT_TRUE(fifo.full());
  EXPECT_FALSE(fifo.push(Block(9).ptrs));
  float out[2][3];
  float* dst[2] = {out[0], out[1]};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(fifo.pop(dst));
    EXPECT_EQ(out[0][0], float(i));
  }
  EXPECT_TRUE(fifo.empty());
}

TEST(Fifo, PopSkipsNullDestinationsAndStillConsumes) {
  audio::Fifo fifo(2, 3, 2);
  ASSERT_TRUE(fifo.push(Block(1).ptrs));
  ASSERT_TRUE(fifo.push(Block(2).ptrs));
  float out[3] = {-1, -1, -1};
  float* dst[2] = {nullptr, out};
  ASSERT_TRUE(fifo.pop(dst));
  EXPECT_EQ(out[0], 11.0f);
  ASSERT_TRUE(fifo.pop(dst));
  EXPECT_EQ(out[0], 12.0f);
  EXPECT_TRUE(fifo.empty());
}

// One producer and one consumer on two threads see every block once, whole and in order.
TEST(Fifo, ProducerAndConsumerThreadsSeeEveryBlockInOrder) {
  constexpr int kBlocks = 20000;
  audio::Fifo fifo(2, 3, 4);
  std::thread producer([&] {
    for (int i = 0; i < kBlocks;) {
      if (fifo.push(Block(float(i)).ptrs))
        ++i;
      else
        std::this_thread::yield();
    }
  });
  float out[2][3];
  float* dst[2] = {out[0], out[1]};
  int bad = 0;
  for (int i = 0; i < kBlocks;) {
    if (!fifo.pop(dst)) {
      std::this_thread::yield();
      continue;
    }
    // Floats hold whole numbers exactly up to 2^24, so the comparison is exact for all 20000
    // blocks.
    bad += out[0][0] != float(i) || out[1][2] != float(i) + 12.0f;
    ++i;
  }
  producer.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
