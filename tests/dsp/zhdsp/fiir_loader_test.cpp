// The FIIR room-correction loader: its blob checks, the lane handshake with the stage's switch
// (two lanes, one lane), and that loading and processing do not allocate.
#include "loader_test_util.h"

namespace {

using namespace loader_test;

// One call per record when the whole blob is offered; one byte per call reaches the same end
// after exactly the blob's bytes; either way the instance then plays the filter.
TEST(FilterLoader, FiirBlobWholeOrByteByByteLoadsTheFilter) {
  const int block = 128;
  std::vector<Fir> filters(2);
  filters[0].taps = zdsp_test::randomSignal(200, 1, 0.3f);
  filters[1].taps = zdsp_test::randomSignal(37, 2, 0.3f);
  filters[1].sections = {{-1.2f, 0.5f, 0.2f, -0.1f}};
  const Blob blob = fiirBlob(filters);
  ASSERT_EQ(blob.size(), 16u + 12 + 200 * 4 + 12 + 37 * 4 + 16);

  for (std::size_t chunk : {blob.size(), std::size_t{1}, std::size_t{7}}) {
    for (int lanes : {1, 2}) {
      Instance instance(config48(lanes), 2, 2, 48000, block);
      ASSERT_TRUE(instance.ok());
      ASSERT_EQ(zhdsp_drc_enable(instance.get(), 1), 0);
      runSilence(instance, 2, block);
      zhdsp_filter_loader* loader = nullptr;
      ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
      if (chunk == blob.size()) {
        Fed first{0, 0, 0};
        first.status = zhdsp_filter_loader_write(loader, blob.data(), blob.size(), &first.consumed);
        if (first.status == 4) {  // one lane: the stage first fades to its bypass
          runSilence(instance, 10, block);
          first.status = zhdsp_filter_loader_write(loader, blob.data(), blob.size(), &first.consumed);
        }
        EXPECT_EQ(first.status, 1);
        EXPECT_EQ(first.consumed, 16u);
      }
      runSilence(instance, 10, block);
      zhdsp_filter_loader* again = nullptr;
      ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &again, nullptr, -1), 0);  // opening again starts over
      Fed fed = feed(again, blob, chunk);
      EXPECT_EQ(fed.status, 2) << chunk;
      EXPECT_EQ(fed.consumed, blob.size());
      if (chunk == 1) {
        EXPECT_EQ(static_cast<std::size_t>(fed.calls), blob.size());
      }
      if (chunk == blob.size()) {
        EXPECT_EQ(fed.calls, 6);  // header, channel 0 and its taps, channel 1, its taps and sections
      }
      ASSERT_EQ(zhdsp_filter_loader_commit(again), 0);
      runSilence(instance, 40, block);

      auto response = impulseResponse(instance, block, 400);
      EXPECT_EQ(zhdsp_get_latency(instance.get()), 0);
      // Channel 1: the FIR head, then the section's tail fed with the input delayed by the head.
      std::vector<double> tail(400, 0.0);
      double s1 = 0.0, s2 = 0.0;
      for (int n = 0; n < 400; ++n) {
        double x = n == 37 ? 1.0 : 0.0;
        double w = x - (-1.2) * s1 - 0.5 * s2;
        tail[n] = 0.2 * w + (-0.1) * s1;
        s2 = s1;
        s1 = w;
      }
      for (int n = 0; n < 400; ++n) {
        double expected0 = n < 200 ? filters[0].taps[n] : 0.0;
        double expected1 = (n < 37 ? filters[1].taps[n] : 0.0) + tail[n];
        ASSERT_NEAR(response[0][n], expected0, 1e-5) << "lanes " << lanes << " chunk " << chunk << " n " << n;
        ASSERT_NEAR(response[1][n], expected1, 1e-5) << "lanes " << lanes << " chunk " << chunk << " n " << n;
      }
    }
  }
}

// The latency word of a loaded filter is added to the instance's latency, scaled to the device rate.
TEST(FilterLoader, LatencyWordAddsToTheReportedLatency) {
  for (int rate : {48000, 96000}) {
    Instance instance(config48(2), 2, 2, rate, rate == 48000 ? 128 : 256);
    ASSERT_TRUE(instance.ok());
    const int before = zhdsp_get_latency(instance.get());
    zhdsp_drc_enable(instance.get(), 1);
    loadRoomCorrection(instance, fiirBlob({{{1.0f}, {}}, {{1.0f}, {}}}, 37), 1000, rate == 48000 ? 128 : 256);
    EXPECT_EQ(zhdsp_get_latency(instance.get()), before + 37 * (rate / 48000));
  }
}

// At 96 kHz the room correction runs at 48 kHz inside the split: a loaded tap three samples late
// arrives six device samples late, through the split's round trip.
TEST(FilterLoader, RoomCorrectionAt96kRunsAtHalfTheRate) {
  const int block = 256;
  Instance plain(config48(2), 2, 2, 96000, block);
  Instance loaded(config48(2), 2, 2, 96000, block);
  ASSERT_TRUE(plain.ok() && loaded.ok());
  zhdsp_drc_enable(loaded.get(), 1);
  std::vector<float> late = {0.0f, 0.0f, 0.0f, 0.5f};
  loadRoomCorrection(loaded, fiirBlob({{late, {}}, {late, {}}}), 1000, block);
  runSilence(plain, 40, block);
  auto reference = impulseResponse(plain, block, 600);
  auto response = impulseResponse(loaded, block, 600);
  for (int n = 0; n < 600; ++n) {
    float expected = n >= 6 ? 0.5f * reference[0][n - 6] : 0.0f;
    ASSERT_NEAR(response[0][n], expected, 1e-5f) << n;
  }
}

TEST(FilterLoader, FiirChecksAnswerTheirStatus) {
  struct Case {
    const char* name;
    std::function<void(Blob&)> change;  // edits the words of a valid two-channel blob
    int status;
  };
  auto word = [](Blob& b, std::size_t index, uint32_t value) {
    for (int k = 0; k < 4; ++k) b[4 * index + k] = static_cast<uint8_t>(value >> (8 * k));
  };
  // Words: 0..3 header; 4..6 channel 0 {0, 4 taps, 0 sections}, 7..10 taps; 11..13 channel 1.
  const Case cases[] = {
      {"type 1 with a wrong version",
       [&](Blob& b) {
         word(b, 1, 1);
         word(b, 0, 9);
       },
       8},
      {"version 2", [&](Blob& b) { word(b, 0, 2); }, 7},
      {"channel 64", [&](Blob& b) { word(b, 4, 64); }, 3},
      {"channel twice", [&](Blob& b) { word(b, 11, 0); }, 3},
      {"channel beyond the outputs", [&](Blob& b) { word(b, 11, 5); }, 3},
      {"too many taps", [&](Blob& b) { word(b, 5, 257); }, 3},
      {"negative taps", [&](Blob& b) { word(b, 5, 0xffffffffu); }, 3},
      {"too many sections", [&](Blob& b) { word(b, 6, 17); }, 3},
      {"negative sections", [&](Blob& b) { word(b, 6, 0x80000000u); }, 3},
      {"valid", [](Blob&) {}, 2},
  };
  const Blob valid = fiirBlob({{{0.1f, 0.2f, 0.3f, 0.4f}, {}}, {{0.5f}, {}}});
  for (const Case& c : cases) {
    Instance instance(config48(2), 2, 2, 48000, 128);
    ASSERT_TRUE(instance.ok());
    Blob blob = valid;
    c.change(blob);
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
    Fed fed = feed(loader, blob, blob.size());
    EXPECT_EQ(fed.status, c.status) << c.name;
    EXPECT_EQ(zhdsp_filter_loader_commit(loader), c.status == 2 ? 0 : 3) << c.name;
    EXPECT_EQ(zhdsp_filter_loader_cancel(loader), 0) << c.name;
  }
}

// Two lanes: each load goes into the lane that is not playing, and commit fades over to it.
TEST(FilterLoader, TwoLanesAlternateAndTheFadeSwitchesTheActiveLane) {
  const int block = 128;
  Instance instance(config48(2), 2, 2, 48000, block);
  ASSERT_TRUE(instance.ok());
  zhdsp_drc_enable(instance.get(), 1);
  runSilence(instance, 12, block);
  const Blob a = fiirBlob({{{0.5f}, {}}, {{0.5f}, {}}});
  const Blob b = fiirBlob({{{0.25f}, {}}, {{0.25f}, {}}});
  loadRoomCorrection(instance, a, 1000, block);
  EXPECT_NEAR(impulseResponse(instance, block, 4)[0][0], 0.5f, 1e-6f);
  loadRoomCorrection(instance, b, 1000, block);
  EXPECT_NEAR(impulseResponse(instance, block, 4)[0][0], 0.25f, 1e-6f);
  loadRoomCorrection(instance, a, 1000, block);
  EXPECT_NEAR(impulseResponse(instance, block, 4)[0][0], 0.5f, 1e-6f);
}

// One lane: writes wait for the fade to the bypass; a stage that was disabled stays bypassed.
TEST(FilterLoader, OneLaneWaitsForTheBypassAndKeepsADisabledStageBypassed) {
  const int block = 128;
  Instance instance(config48(1), 2, 2, 48000, block);
  ASSERT_TRUE(instance.ok());
  zhdsp_drc_enable(instance.get(), 1);
  runSilence(instance, 12, block);
  const Blob blob = fiirBlob({{{0.5f}, {}}, {{0.5f}, {}}});
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
  std::size_t consumed = 0;
  EXPECT_EQ(zhdsp_filter_loader_write(loader, blob.data(), blob.size(), &consumed), 4);
  EXPECT_EQ(consumed, 0u);
  runSilence(instance, 10, block);  // the 20 ms fade to the bypass
  EXPECT_EQ(feed(loader, blob, blob.size()).status, 2);
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  runSilence(instance, 12, block);
  EXPECT_NEAR(impulseResponse(instance, block, 4)[0][0], 0.5f, 1e-6f);

  // Disabled: the stage passes audio; a load goes straight in and leaves it bypassed.
  zhdsp_drc_enable(instance.get(), 0);
  runSilence(instance, 12, block);
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
  EXPECT_EQ(feed(loader, fiirBlob({{{0.25f}, {}}, {{0.25f}, {}}}), 1000).status, 2);
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  runSilence(instance, 12, block);
  EXPECT_NEAR(impulseResponse(instance, block, 4)[0][0], 1.0f, 1e-6f) << "still the pass-through bypass";
  zhdsp_drc_enable(instance.get(), 1);
  runSilence(instance, 12, block);
  EXPECT_NEAR(impulseResponse(instance, block, 4)[0][0], 0.25f, 1e-6f);
}

TEST(FilterLoader, LoadingAndProcessingDoNotAllocate) {
  const int block = 128;
  Instance instance(config48(2), 2, 2, 48000, block);
  ASSERT_TRUE(instance.ok());
  zhdsp_drc_enable(instance.get(), 1);
  const Blob blob = fiirBlob({{zdsp_test::randomSignal(256, 3), {{0.1f, 0.0f, 0.1f, 0.0f}}}, {{1.0f}, {}}});
  Channels in(2, block, 0.1f), out(2, block);
  zdsp_test::AllocationCounter counter;
  for (int round = 0; round < 3; ++round) {
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
    Fed fed = feed(loader, blob, 13);
    ASSERT_EQ(fed.status, 2);
    ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
    for (int b = 0; b < 20; ++b) ASSERT_EQ(instance.process(in, out, block), 0);
  }
  EXPECT_EQ(counter.stop(), 0u);
}

TEST(FilterBlobs, DummyFiltersHaveTheLargestSizes) {
  zhdsp_config config = zhdsp_test::defaultConfig();
  zhdsp_test::Io io(3, 3);
  // Measured with the default alignment: at least the bytes of the blob itself.
  const uint64_t rcBytes = 16u + 3 * (12 + 1024 * 4 + 32 * 16);
  const uint64_t ssBytes = 8u + 3 * (16 + 64 * 4);
  EXPECT_GE(zhdsp_rc_get_size(&config, &io.config), rcBytes);
  EXPECT_LT(zhdsp_rc_get_size(&config, &io.config), rcBytes + 1024);
  EXPECT_GE(zhdsp_sub_sampling_get_size(&config, &io.config), ssBytes);
  EXPECT_EQ(buildBlob([&](zdsp_allocator* a) { return zhdsp_rc_create_dummy_filter(a, &config, &io.config); }).size(),
            rcBytes);
  EXPECT_EQ(buildBlob([&](zdsp_allocator* a) {
              return zhdsp_sub_sampling_create_dummy_filter(a, &config, &io.config);
            }).size(),
            ssBytes);
  // The dummy loads: it is the largest blob the loader takes.
  Instance instance(config48(2), 3, 3, 48000, 128);
  ASSERT_TRUE(instance.ok());
  zhdsp_config small = config48(2);
  Blob dummy = buildBlob([&](zdsp_allocator* a) { return zhdsp_rc_create_dummy_filter(a, &small, &io.config); });
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
  EXPECT_EQ(feed(loader, dummy, dummy.size()).status, 2);
}

}  // namespace
