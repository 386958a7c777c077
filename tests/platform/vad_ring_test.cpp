#include "platform/VadRing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

using namespace platform;

namespace {

using RingPtr = std::unique_ptr<VadRing, void (*)(void*)>;
RingPtr newRing() { return RingPtr(static_cast<VadRing*>(std::calloc(1, sizeof(VadRing))), &std::free); }

TEST(VadRing, WriterFillsChannelsBeyondItsOwnWithZerosAndWraps) {
  auto ring = newRing();
  for (std::uint64_t i = 0; i < kVadRingSamples; ++i) ring->samples[i] = 9.0f;  // an earlier, wider writer
  ring->writePosition = kVadRingSamples - 16 + 3;  // two frames before the end, off a frame
  const float block[3 * 2] = {1, 2, 3, 4, 5, 6};
  vadWriteFrames(ring.get(), block, 2, 3);
  const std::uint64_t start = kVadRingSamples - 16;
  EXPECT_EQ(ring->samples[start + 0], 1.0f);
  EXPECT_EQ(ring->samples[start + 1], 2.0f);
  for (int c = 2; c < 8; ++c) EXPECT_EQ(ring->samples[start + c], 0.0f);
  EXPECT_EQ(ring->samples[start + 8], 3.0f);
  EXPECT_EQ(ring->samples[0], 5.0f);  // the third frame wrapped to the start
  EXPECT_EQ(ring->samples[1], 6.0f);
  EXPECT_EQ(ring->samples[7], 0.0f);
  EXPECT_EQ(ring->samples[8], 9.0f);  // untouched beyond
  EXPECT_EQ(ring->writePosition, 8u);
  EXPECT_EQ(vadLoadWriteTime(ring.get()), 3.0);

  vadWriteFrames(ring.get(), nullptr, 2, 1);  // silence
  for (int c = 0; c < 8; ++c) EXPECT_EQ(ring->samples[8 + c], 0.0f);
  EXPECT_EQ(vadLoadWriteTime(ring.get()), 4.0);
}

// Around a gap the writer makes up with silence: the audio before it falls to silence over the last
// frames written (across the ring's end too), the audio after it rises from silence, and nothing
// else changes.
TEST(VadRing, AudioAroundAMadeUpGapFadesOutAndIn) {
  auto ring = newRing();
  ring->writePosition = 16;  // two frames after the ring's start: the fade-out wraps
  const std::vector<float> ones(8 * 8, 1.0f);
  for (std::uint64_t i = 0; i < kVadRingSamples; ++i) ring->samples[i] = 1.0f;
  vadFadeOutTail(ring.get(), 4);
  const float expected[] = {0.6f, 0.4f, 0.2f, 0.0f};  // frames -4 .. -1 before the writer, wrapped
  const std::uint64_t frames[] = {kVadRingSamples - 16, kVadRingSamples - 8, 0, 8};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 8; ++c) EXPECT_FLOAT_EQ(ring->samples[frames[k] + c], expected[k]) << k << " " << c;
  }
  EXPECT_EQ(ring->samples[kVadRingSamples - 24], 1.0f);  // before the fade
  EXPECT_EQ(ring->samples[16], 1.0f);                    // at the writer: not written yet
  EXPECT_EQ(ring->writePosition, 16u);
  EXPECT_EQ(vadLoadWriteTime(ring.get()), 0.0);

  vadWriteFrames(ring.get(), ones.data(), 8, 8, 3);
  const float rising[] = {0.25f, 0.5f, 0.75f, 1.0f, 1.0f};
  for (int f = 0; f < 5; ++f) EXPECT_FLOAT_EQ(ring->samples[16 + 8 * f], rising[f]) << f;
  EXPECT_EQ(vadLoadWriteTime(ring.get()), 8.0);
}

// The reader zeroes writeTime while the writer adds to it: every sum the writer makes after the
// zeroing starts from 0, so writeTime ends as the frames added after the last zeroing.
TEST(VadRing, ConcurrentAddsAndZeroingLoseNothing) {
  auto ring = newRing();
  constexpr int kAdds = 200000;
  std::thread writer([&] {
    for (int i = 0; i < kAdds; ++i) vadAddWriteTime(ring.get(), 1.0);
  });
  double zeroed = 0.0;
  for (int i = 0; i < 1000; ++i) zeroed += vadExchangeWriteTime(ring.get(), 0.0);
  writer.join();
  EXPECT_EQ(zeroed + vadLoadWriteTime(ring.get()), double(kAdds));
}

TEST(VadRing, DeviceNameIsPaddedOrCutAtSixtyFourBytes) {
  auto ring = newRing();
  std::memset(ring->deviceName, 'x', sizeof ring->deviceName);
  vadStoreDeviceName(ring.get(), "Test-Output");
  EXPECT_EQ(vadLoadDeviceName(ring.get()), "Test-Output");
  EXPECT_EQ(ring->deviceName[63], '\0');
  const std::string longName(70, 'a');
  vadStoreDeviceName(ring.get(), longName);
  EXPECT_EQ(ring->deviceName[63], 'a');  // no room for the NUL
  EXPECT_EQ(vadLoadDeviceName(ring.get()), std::string(64, 'a'));
}

TEST(VadRing, NameComesFromTheEnvironmentWhenSet) {
  ::unsetenv(kVadRingNameVariable);
  EXPECT_EQ(vadRingName(), "/SHM_ZOLVA_VAD");
  ::setenv(kVadRingNameVariable, "", 1);
  EXPECT_EQ(vadRingName(), "/SHM_ZOLVA_VAD");
  ::setenv(kVadRingNameVariable, "/zhp_test_ring", 1);
  EXPECT_EQ(vadRingName(), "/zhp_test_ring");
  ::unsetenv(kVadRingNameVariable);
}

}  // namespace
