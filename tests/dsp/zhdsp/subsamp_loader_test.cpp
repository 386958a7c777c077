// The sub-sampling filter loader: the full-rate band it adds above 48 kHz and its blob checks.
#include "loader_test_util.h"

namespace {

using namespace loader_test;

// Above 48 kHz the full-rate band comes from the sub-sampling filter: with it loaded, the
// response grows by the filter's taps at its delay.
TEST(SubSamplingLoader, LoadedFilterAddsTheFullRateBand) {
  const int block = 256;
  Instance plain(config48(2), 2, 2, 96000, block);
  Instance loaded(config48(2), 2, 2, 96000, block);
  ASSERT_TRUE(plain.ok() && loaded.ok());
  const std::vector<float> taps = zdsp_test::randomSignal(64, 5, 0.2f);
  // The two cells carry different delays, 10 and 20 samples, so that a mix-up of the channels
  // would show in the comparison below.
  const Blob blob = buildBlob([&](zdsp_allocator* a) {
    int status = zhdsp_sub_sampling_add_filter_header(a, 2);
    if (status == 0) status = zhdsp_sub_sampling_add_cell(a, 0, 0, 10, taps.data(), 64);
    if (status == 0) status = zhdsp_sub_sampling_add_cell(a, 1, 1, 20, taps.data(), 64);
    return status;
  });
  // Two header words (8 bytes), then for each cell four words (16 bytes) and its taps as floats.
  // With 64 taps a cell takes 272 bytes, so the blob is 552.
  ASSERT_EQ(blob.size(), 8u + 2 * (16 + 64 * 4));
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_sub_sampling_load_filter(loaded.get(), &loader), 0);
  Fed fed = feed(loader, blob, 1);
  ASSERT_EQ(fed.status, 2);
  ASSERT_EQ(fed.consumed, blob.size());
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  // Both instances get the same silence, so they stay in step and the difference of their
  // responses holds only what the filter adds.
  runSilence(plain, 4, block);
  runSilence(loaded, 4, block);
  auto reference = impulseResponse(plain, block, 400);
  auto response = impulseResponse(loaded, block, 400);
  const float gain = 1.0f;
  for (int c = 0; c < 2; ++c) {
    int delay = c == 0 ? 10 : 20;
    for (int n = 0; n < 400; ++n) {
      // For channel 1 (delay 20), n = 20 expects taps[0], n = 83 expects taps[63] and n = 84
      // expects zero again.
      float band = n >= delay && n < delay + 64 ? gain * taps[n - delay] : 0.0f;
      ASSERT_NEAR(response[c][n] - reference[c][n], band, 1e-5f) << c << " " << n;
    }
  }
}

// The high-band design lets a cell through up to 50 ms late (a room correction that peaks some
// 10 to 40 ms in, as a mixed-phase one does): the filter holds it on top of the chain's latency,
// and the band's taps come out that late.
TEST(SubSamplingLoader, HoldsTheLatestDelayTheDesignLetsThrough) {
  const int block = 256;
  // 50 ms at 96 kHz, which is 4800 samples.
  const int delay = 96000 / 20;
  const std::vector<float> taps = zdsp_test::randomSignal(64, 5, 0.2f);
  // The sum of the squared taps does not depend on where they land, so one check serves both
  // topologies without knowing the latency of either.
  double energy = 0.0;
  for (float t : taps) energy += double(t) * t;
  for (zhdsp_config config : {config48(2), drfirConfig(2)}) {
    Instance plain(config, 2, 2, 96000, block);
    Instance loaded(config, 2, 2, 96000, block);
    ASSERT_TRUE(plain.ok() && loaded.ok());
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_sub_sampling_load_filter(loaded.get(), &loader), 0);
    Fed fed = feed(loader, subSamplingBlob({{delay, taps}, {delay, taps}}), 64);
    ASSERT_EQ(fed.status, 2) << "topology " << config.harth_topology;
    ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
    runSilence(plain, 4, block);
    runSilence(loaded, 4, block);
    // Of these 9600 samples, 4736 remain after the delay and the 64 taps as room for the chain's
    // latency. Taps pushed out further would be missing from the late energy.
    const int length = 2 * delay;
    auto reference = impulseResponse(plain, block, length);
    auto response = impulseResponse(loaded, block, length);
    for (int c = 0; c < 2; ++c) {
      double early = 0.0, late = 0.0;
      for (int n = 0; n < length; ++n) {
        // The conditional picks the sum to add to: samples 0 to 4799 must show no difference, and
        // the band is counted from 4800 on.
        const double d = response[c][n] - reference[c][n];
        (n < delay ? early : late) += d * d;
      }
      EXPECT_LT(early, 1e-8) << "topology " << config.harth_topology << " channel " << c;
      EXPECT_NEAR(late, energy, 1e-4 * energy) << "topology " << config.harth_topology << " channel " << c;
    }
  }
}

// Feeds small hand-made blobs, each to a loader on an instance of its own. Status 2 means the blob
// is complete and can be committed, status 3 that it was refused.
TEST(SubSamplingLoader, ChecksAnswerTheirStatusAndLog) {
  struct Captured {
    std::vector<std::string> messages;
  } captured;
  // A lambda passed as a plain function pointer cannot capture, so the record travels through the
  // user pointer.
  zhdsp_set_log_callback(
      [](const char*, int, const char* message, int level, void* user) {
        if (level == ZDSP_LOG_ERROR) static_cast<Captured*>(user)->messages.emplace_back(message);
      },
      &captured);
  // Writes each word with its low byte first, whatever the host's byte order: 513 becomes the
  // bytes 1, 2, 0, 0.
  auto words = [](std::vector<uint32_t> w) {
    Blob b(w.size() * 4);
    for (std::size_t i = 0; i < w.size(); ++i) {
      for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<uint8_t>(w[i] >> (8 * k));
    }
    return b;
  };
  struct Case {
    const char* name;
    Blob blob;
    int status;
    const char* message;
  };
  // After the version and the cell count, a version 1 cell has three words and a version 2 cell
  // four, the last being the tap count. Counts are compared as unsigned, so a negative one appears
  // in the message as a huge number. Cells may come in any channel order (1 before 0 below), but a
  // repeated one is refused.
  const Case cases[] = {
      {"version 3", words({3, 1}), 3, nullptr},
      {"version 1, 513 taps", words({1, 1, 0, 0, 513}), 3, "Filter has too many taps, 513 vs 512"},
      {"version 1, negative taps", words({1, 1, 0, 0, 0xffffffffu}), 3, "Filter has too many taps, 4294967295 vs 512"},
      {"version 1, channel twice", words({1, 2, 0, 0, 0, 0, 0, 0}), 3, "Filter cell 0 already processed"},
      {"version 2, beyond the cell's taps", words({2, 1, 0, 0, 0, 65}), 3, nullptr},
      {"version 2, negative taps", words({2, 1, 0, 0, 0, 0x80000000u}), 3,
       "Filter has too many taps, 2147483648 vs 512"},
      {"version 1, two channels", words({1, 2, 1, 0, 0, 0, 3, 0}), 2, nullptr},
      {"version 2, no cells", words({2, 0}), 2, nullptr},
  };
  for (const Case& c : cases) {
    // Without this, an error kept from an earlier case could satisfy the message check of this
    // one.
    captured.messages.clear();
    Instance instance(config48(2), 2, 2, 96000, 256);
    ASSERT_TRUE(instance.ok());
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_sub_sampling_load_filter(instance.get(), &loader), 0);
    Blob blob = c.blob;
    // The 65 taps are really there, so the refusal comes from their count and not from a blob that
    // ends early. The count is below the general limit of 512, but one more than the 64 loaded in
    // the first test.
    if (std::string(c.name) == "version 2, beyond the cell's taps") blob.resize(blob.size() + 65 * 4, 0);
    EXPECT_EQ(feed(loader, blob, 1).status, c.status) << c.name;
    if (c.message != nullptr) {
      ASSERT_FALSE(captured.messages.empty()) << c.name;
      EXPECT_EQ(captured.messages.back(), c.message) << c.name;
    }
    if (c.status == 2) {
      EXPECT_EQ(zhdsp_filter_loader_commit(loader), 0);
    } else {
      EXPECT_EQ(zhdsp_filter_loader_cancel(loader), 0);
    }
  }
  // The callback writes to a local of this test, so it must not outlive it.
  zhdsp_set_log_callback(nullptr, nullptr);
}

}  // namespace
