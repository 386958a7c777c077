// The MRFIR room-correction loader: the full-rate layer behind its bulk delay and the blob checks.
#include "loader_test_util.h"

namespace {

using namespace loader_test;

// Runs the same blob through two fresh instances, once written whole and once a byte at a time, so
// parsing that depended on where a write ends would show up as a different impulse response.
TEST(MrfirLoader, FullRateLayerPlaysItsCellsBehindTheBulkDelay) {
  const int block = 128;
  const std::vector<float> t0 = zdsp_test::randomSignal(256, 21, 0.3f);
  // The leading zero tap separates the delay from the tap index: the 0.5 must appear at 10 + 1 =
  // 11, not at 10.
  const std::vector<float> t1 = {0.0f, 0.5f};
  const Blob blob = mrfirBlob(t0, t1, 10, 12);
  for (std::size_t chunk : {blob.size(), std::size_t{1}}) {
    Instance instance(mrfirConfig(), 2, 2, 48000, block);
    ASSERT_TRUE(instance.ok()) << instance.error();
    zhdsp_drc_enable(instance.get(), 1);
    runSilence(instance, 12, block);
    loadRoomCorrection(instance, blob, chunk, block);
    // The blob carries a bulk delay of 10 and a latency of 12. The reported value must be 12, not
    // 10 and not their sum of 22.
    EXPECT_EQ(zhdsp_get_latency(instance.get()), 12) << "the latency word alone";
    auto response = impulseResponse(instance, block, 400);
    for (int n = 0; n < 400; ++n) {
      // The 256 taps occupy samples 10 to 265. The 400 samples read also prove silence before the
      // delay and after the last tap.
      float expected0 = n >= 10 && n < 266 ? t0[n - 10] : 0.0f;
      float expected1 = n == 11 ? 0.5f : 0.0f;
      ASSERT_NEAR(response[0][n], expected0, 1e-5f) << chunk << " " << n;
      ASSERT_NEAR(response[1][n], expected1, 1e-5f) << chunk << " " << n;
    }
  }
}

// Each row is a word list that stops at or soon after the field under test, paired with the status
// the loader must answer. Negative fields are written in two's complement, so 0xfffffff0 is -16.
TEST(MrfirLoader, ChecksAnswerTheirStatus) {
  // Serialises words least significant byte first, so 0x3f800000 (1.0f) becomes 00 00 80 3f.
  auto words = [](std::vector<uint32_t> w) {
    Blob b(w.size() * 4);
    for (std::size_t i = 0; i < w.size(); ++i) {
      for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<uint8_t>(w[i] >> (8 * k));
    }
    return b;
  };
  const uint32_t one = 0x3f800000u;
  // header + resampling {1 factor, 4 layers} + factor {4, IIR, 1 stage} + stage {0, 4, 1} + biquad
  const std::vector<uint32_t> head = {1, 2, 0, 0, 1, 4, 4, 1, 1, 0, 4, 1, 0, 0, one, 0, 0};
  // Appends layer words to the valid head, so a failure comes from the layers. A layer is {number,
  // variant, bulk delay, cell count}, and a cell is {number, input, output, reserved, taps}
  // followed by its tap values.
  auto with = [&](std::vector<uint32_t> rest) {
    std::vector<uint32_t> w = head;
    w.insert(w.end(), rest.begin(), rest.end());
    return words(w);
  };
  struct Case {
    const char* name;
    Blob blob;
    int status;
  };
  // Only the last row is a full blob: layer 0 has one cell with a single tap of 1.0, and layers 1
  // to 3 have no cells.
  const Case cases[] = {
      {"type 1", words({1, 1, 0, 0}), 8},
      {"version 3", words({3, 2, 0, 0}), 7},
      {"four factors", words({1, 2, 0, 0, 4, 4}), 3},
      {"three layers", words({1, 2, 0, 0, 1, 3}), 3},
      {"total factor 3", words({1, 2, 0, 0, 1, 4, 3, 1, 1}), 3},
      {"four stages", words({1, 2, 0, 0, 1, 4, 4, 1, 4}), 3},
      {"stage number 1 first", words({1, 2, 0, 0, 1, 4, 4, 1, 1, 1, 4, 1}), 3},
      {"FIR stage", words({1, 2, 0, 0, 1, 4, 4, 0, 1, 0, 4, 8, 0, 0}), 9},
      {"more biquads than the buffer", words({1, 2, 0, 0, 1, 4, 4, 1, 1, 0, 4, 52}), 3},
      {"more biquads than mrfir_num_sos", words({1, 2, 0, 0, 1, 4, 4, 1, 1, 0, 4, 4}), 3},
      {"layer 1 first", with({1, 0, 0, 0}), 3},
      {"variant -1 on layer 1", with({0, 0xffffffffu, 0, 0, 1, 0xffffffffu, 0, 0}), 3},
      {"cell input 64", with({0, 0xffffffffu, 0, 1, 0, 64, 0, 0, 1}), 3},
      {"cell input -1", with({0, 0xffffffffu, 0, 1, 0, 0xffffffffu, 0, 0, 1}), 3},
      {"cell output 64", with({0, 0xffffffffu, 0, 1, 0, 0, 64, 0, 1}), 3},
      {"cell output -16", with({0, 0xffffffffu, 0, 1, 0, 0, 0xfffffff0u, 0, 1}), 3},
      {"cell taps -1", with({0, 0xffffffffu, 0, 1, 0, 0, 0, 0, 0xffffffffu}), 3},
      {"cell reserved word", with({0, 0xffffffffu, 0, 1, 0, 0, 0, 7, 1}), 9},
      {"cell with 257 taps", with({0, 0xffffffffu, 0, 1, 0, 0, 0, 0, 257}), 3},
      {"cell number skips", with({0, 0xffffffffu, 0, 1, 1, 0, 0, 0, 1}), 3},
      {"bulk delay beyond the line", with({0, 0xffffffffu, 5000, 0}), 3},
      {"complete", with({0, 0xffffffffu, 0, 1, 0, 0, 0, 0, 1, one, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}), 2},
  };
  for (const Case& c : cases) {
    Instance instance(mrfirConfig(), 2, 2, 48000, 128);
    ASSERT_TRUE(instance.ok()) << instance.error();
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
    // Copied because the table is const and one row needs 80 more bytes, which are four biquads of
    // five floats.
    Blob blob = c.blob;
    // 4 biquads fit the buffer (256 floats) but not the 3 resampling biquads: refused once they arrive.
    if (std::string(c.name) == "more biquads than mrfir_num_sos") blob.resize(blob.size() + 4 * 20, 0);
    EXPECT_EQ(feed(loader, blob, blob.size()).status, c.status) << c.name;
    // Status 2 marks a finished blob: a further byte gets 2 again and commit succeeds. Every other
    // row ends in cancel, which must return 0 even after a parse error.
    if (c.status == 2) {
      std::size_t consumed = 0;
      uint8_t byte = 0;
      EXPECT_EQ(zhdsp_filter_loader_write(loader, &byte, 1, &consumed), 2) << "after the blob";
      EXPECT_EQ(zhdsp_filter_loader_commit(loader), 0);
    } else {
      EXPECT_EQ(zhdsp_filter_loader_cancel(loader), 0);
    }
  }
}

TEST(FilterBlobs, MrfirDummyLoads) {
  zhdsp_config config = mrfirConfig();
  config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;
  // The dummy filter is built for 2 inputs and 3 outputs, the same counts the instance below is
  // created with.
  zhdsp_test::Io io(2, 3);
  Blob dummy = buildBlob([&](zdsp_allocator* a) { return zhdsp_rc_create_dummy_filter(a, &config, &io.config); });
  Instance instance(config, 2, 3, 48000, 128);
  ASSERT_TRUE(instance.ok()) << instance.error();
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
  EXPECT_EQ(feed(loader, dummy, dummy.size()).status, 2);
  EXPECT_EQ(zhdsp_filter_loader_commit(loader), 0);
}

}  // namespace
