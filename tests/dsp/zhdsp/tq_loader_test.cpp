// The Teltra stage and its loader: sections that follow the channels, routing and scaling, and
// the blob checks.
#include "loader_test_util.h"

namespace {

using namespace loader_test;

// Four full-range inputs in two groups into six outputs with two subwoofers.
TEST(TeltraProcessor, SectionsFollowTheChannels) {
  zhdsp_test::ensureLibrary();
  zhdsp_config config = zhdsp_test::defaultConfig();
  config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_IIR;
  zhdsp_test::Io io({1, 1, 2, 2}, {1, 1, 1, 1, 2, 2});
  zdsp_test::Heap heap;
  zhdsp_tq_processor* tq = nullptr;
  // Allocation and initialisation take the same configuration, channel description and block size,
  // and initialisation runs only once the heap is known to be good.
  zhdsp_tq_processor_alloc(heap.get(), &tq, &config, &io.config, 64);
  ASSERT_TRUE(heap.good());
  ASSERT_EQ(zhdsp_tq_processor_init(tq, &config, &io.config, 64), 0);
  // Four inputs plus six outputs. Sections 3 and 4 below have the same width of 10.
  EXPECT_EQ(tq->num_channels, 10);
  EXPECT_EQ(zhdsp_tq_processor_get_iir_section(tq, 0)->num_cells, 8);
  EXPECT_EQ(zhdsp_tq_processor_get_iir_section(tq, 1)->num_cells, 6);
  EXPECT_EQ(zhdsp_tq_processor_get_dg_section(tq, 2)->num_cells, 4 + 2 * 6);
  EXPECT_EQ(zhdsp_tq_processor_get_iir_section(tq, 3)->num_cells, 10);
  EXPECT_EQ(zhdsp_tq_processor_get_dg_section(tq, 4)->num_cells, 10);
  // Each getter answers only for its own kind: sections 0, 1 and 3 are IIR, sections 2 and 4 are
  // delay and gain, so asking for section 2 as IIR gives null.
  EXPECT_EQ(zhdsp_tq_processor_get_iir_section(tq, 2), nullptr);
  zhdsp_tq_iir_section* s0 = zhdsp_tq_processor_get_iir_section(tq, 0);
  const zdsp_iir_section pass{0, 0, 1, 0, 0};
  // Section 0 has 8 cells, so index 7 is the last one accepted and 8 is refused with status 3.
  EXPECT_EQ(zhdsp_tq_iir_section_set_coeffs(s0, 8, 0, 0, &pass, 1), 3);
  EXPECT_EQ(zhdsp_tq_iir_section_set_coeffs(s0, 7, 0, 0, &pass, 1), 0);
  zhdsp_tq_dg_section* s4 = zhdsp_tq_processor_get_dg_section(tq, 4);
  // In section 4 a delay of 150 is the longest accepted. Section 2 takes no delay at all: even 1
  // is refused below, with a valid cell and gain.
  EXPECT_EQ(zhdsp_tq_dg_section_set_delay_gain(s4, 0, 0, 0, 150, 1.0f), 0);
  EXPECT_EQ(zhdsp_tq_dg_section_set_delay_gain(s4, 1, 0, 0, 151, 1.0f), 3);
  EXPECT_EQ(zhdsp_tq_dg_section_set_delay_gain(s4, -1, 0, 0, 0, 1.0f), 3);
  EXPECT_EQ(zhdsp_tq_dg_section_set_delay_gain(zhdsp_tq_processor_get_dg_section(tq, 2), 0, 0, 0, 1, 1.0f), 3);

  // Every input an LFE: no group, no Teltra section to build.
  zhdsp_test::Io lfe({ZHDSP_INPUT_GROUP_LFE, ZHDSP_INPUT_GROUP_LFE}, {1, 2});
  // A second heap keeps the expected failure apart from the first processor's memory. The refusal
  // is read from the heap's state and the last error text.
  zdsp_test::Heap other;
  zhdsp_tq_processor_alloc(other.get(), &tq, &config, &lfe.config, 64);
  EXPECT_FALSE(other.good());
  EXPECT_EQ(zdsp_test::takeLastError(), "TQ not supported");
}

// Two inputs into two full-range speakers and a subwoofer (sections 2 -> 4 -> 4 -> 5 -> 5 -> 3):
// input 0 reaches output 0 at half gain 7 samples late, input 1 reaches the subwoofer.
TEST(TeltraLoader, LoadedSectionsRouteAndScale) {
  const int block = 128;
  zhdsp_test::Io io({1, 2}, {1, 1, 2});
  Instance instance(teltraConfig(), io, 48000, block);
  ASSERT_TRUE(instance.ok()) << instance.error();
  zhdsp_tq_enable(instance.get(), 1);
  runSilence(instance, 12, block);
  // The first group holds the cells of the IIR sections 0, 1 and 3, the second those of sections 2
  // and 4. A delay and gain cell gives source, destination, delay and gain: {0, 0, 7, 0.5f} takes
  // channel 0 to output 0, {1, 2, 0, 1.0f} takes channel 1 to output 2.
  const Blob blob = teltraBlob({{{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}},
                               {{{0, 0, 0, 1.0f}, {1, 1, 0, 1.0f}}, {{0, 0, 7, 0.5f}, {1, 2, 0, 1.0f}}});
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_tq_load_filter(instance.get(), &loader, 0), 0);
  Fed fed = feed(loader, blob, 1);
  ASSERT_EQ(fed.status, 2);
  ASSERT_EQ(fed.consumed, blob.size());
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  runSilence(instance, 12, block);
  // The length is eight whole blocks of 128, because run() processes whole blocks only and leaves
  // a remainder at zero. The impulses sit at 0 and 100, so each output shows which input reached
  // it.
  std::vector<std::vector<float>> input(2, std::vector<float>(1024, 0.0f));
  input[0][0] = 1.0f;
  input[1][100] = 1.0f;
  auto out = instance.run(input, block);
  for (int n = 0; n < 1024; ++n) {
    ASSERT_NEAR(out[0][n], n == 7 ? 0.5f : 0.0f, 1e-6f) << n;
    // No cell leads to output 1, so it must stay silent.
    ASSERT_NEAR(out[1][n], 0.0f, 1e-6f) << n;
    ASSERT_NEAR(out[2][n], n == 100 ? 1.0f : 0.0f, 1e-6f) << n;
  }
}

// Status 7 answers a wrong version, 6 a bad section head or biquad count, 3 a cell or delay that
// the section itself refuses, and 2 a complete blob.
TEST(TeltraLoader, ChecksAnswerTheirStatus) {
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
  };
  // After the version and the number of sections, each section gives its index, its type (0 for
  // IIR, 1 for delay and gain) and its cell count. An IIR cell is three words and a biquad count;
  // the other kind is three words, a delay and a gain, where 0x3f800000 is 1.0f. A section without
  // cells is valid, but all five must appear once.
  const Case cases[] = {
      {"version 2", words({2, 5}), 7},
      {"section 5", words({1, 5, 5, 0, 1}), 6},
      {"type 2", words({1, 5, 0, 2, 1}), 6},
      {"section 1 twice", words({1, 5, 1, 0, 0, 1, 0, 0}), 6},
      {"section 2 as IIR", words({1, 5, 2, 0, 1, 0, 0, 0, 1}), 6},
      {"no biquads", words({1, 5, 0, 0, 1, 0, 0, 0, 0}), 6},
      {"more biquads than a cell holds", words({1, 5, 0, 0, 1, 0, 0, 0, 5}), 6},
      {"ten biquads", words({1, 5, 0, 0, 1, 0, 0, 0, 10}), 6},
      {"negative biquads", words({1, 5, 0, 0, 1, 0, 0, 0, 0xffffffffu}), 6},
      {"cell beyond the section", words({1, 5, 2, 1, 1, 99, 0, 0, 0, 0x3f800000u}), 3},
      {"delay in section 2", words({1, 5, 2, 1, 1, 0, 0, 0, 1, 0x3f800000u}), 3},
      {"empty sections complete", words({1, 5, 0, 0, 0, 1, 0, 0, 2, 1, 0, 3, 0, 0, 4, 1, 0}), 2},
  };
  zhdsp_test::Io io({1, 2}, {1, 1, 2});
  for (const Case& c : cases) {
    Instance instance(teltraConfig(), io, 48000, 128);
    ASSERT_TRUE(instance.ok());
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_tq_load_filter(instance.get(), &loader, 0), 0);
    EXPECT_EQ(feed(loader, c.blob, c.blob.size()).status, c.status) << c.name;
    // Cancelling works in every state reached here, also after the complete blob of the last case.
    EXPECT_EQ(zhdsp_filter_loader_cancel(loader), 0);
  }
  zhdsp_config full = drfirConfig(2);
  full.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;
  Instance none(full, 2, 2, 48000, 128);
  ASSERT_TRUE(none.ok());
  zhdsp_filter_loader* loader = nullptr;
  EXPECT_EQ(zhdsp_tq_load_filter(none.get(), &loader, 0), 1) << "the full topology has no Teltra stage";
}

// The dummy filter must suit the instance it is loaded into, so both are built from the same
// configuration and channels. One input is an LFE beside grouped ones, which is allowed, unlike a
// layout of LFE inputs alone.
TEST(FilterBlobs, TeltraDummyLoads) {
  zhdsp_config config = teltraConfig();
  zhdsp_test::Io io({1, 1, 2, ZHDSP_INPUT_GROUP_LFE}, {1, 1, 1, 2});
  Blob dummy = buildBlob([&](zdsp_allocator* a) { return zhdsp_tq_create_dummy_filter(a, &config, &io.config); });
  // The reported size is an upper bound for the blob, not necessarily its exact length.
  EXPECT_GE(zhdsp_tq_get_size(&config, &io.config), dummy.size());
  Instance instance(config, io, 48000, 128);
  ASSERT_TRUE(instance.ok()) << instance.error();
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_tq_load_filter(instance.get(), &loader, 0), 0);
  EXPECT_EQ(feed(loader, dummy, dummy.size()).status, 2);
  EXPECT_EQ(zhdsp_filter_loader_commit(loader), 0);
}

}  // namespace
