/*
 * Checks a processor that outputs, per channel, a FIR head followed by a tail of parallel
 * recursive sections starting where the taps end. The fixture allocates and initialises it; tests
 * that expect sound then set both channels, commit, and only after that process blocks of 64
 * frames. Impulse responses are compared with the taps and with the recursion run in double
 * precision. The rest covers refused arguments, the block size tied to the transform, and
 * flushing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "processor_test_util.h"
#include "zdsp/zdsp_fiir_processor.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::Channels;
using zdsp_test::Heap;

// Impulse response of a parallel section sum, as the recursion defines it.
std::vector<double> sectionsResponse(const std::vector<zdsp_piir_section>& sections, int length) {
  std::vector<double> h(length, 0.0);
  for (const auto& s : sections) {
    double s1 = 0, s2 = 0;
    for (int n = 0; n < length; ++n) {
      double v = n == 0 ? 1.0 : 0.0;
      double f = s.b0 * v + s1;
      // This needs s2 from the previous sample, so s2 is updated afterwards. Together the lines
      // give f[n] = b0 v[n] + b1 v[n-1] - a1 f[n-1] - a2 f[n-2]. With a1 = -1.6, a2 = 0.7, b0 =
      // 0.3 and b1 = -0.1 the response begins 0.3, 0.38, 0.398.
      s1 = s.b1 * v - s.a1 * f - s2;
      s2 = s.a2 * f;
      h[n] += f;
    }
  }
  return h;
}

class FiirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zdsp_test::TwoPass* p = &pass;
    ASSERT_TRUE(p->build([&](zdsp_allocator* a) { zdsp_fiir_processor_alloc(a, &fiir, &config); })) << p->error();
    ASSERT_EQ(zdsp_fiir_processor_init(fiir, &config), 0);
  }
  // The impulse responses of all channels over `blocks` blocks.
  std::vector<std::vector<float>> impulseResponses(int blocks) {
    std::vector<std::vector<float>> result(2);
    Channels in(2, 64), out(2, 64);
    in[0][0] = 1.0f;
    in[1][0] = 1.0f;
    for (int b = 0; b < blocks; ++b) {
      EXPECT_EQ(zdsp_test::process(fiir, in, out, 64), 0);
      for (int c = 0; c < 2; ++c) result[c].insert(result[c].end(), out[c], out[c] + 64);
      // The impulse belongs to the first block only; later blocks get silence and show what still
      // rings.
      in.fill(0.0f);
    }
    return result;
  }

  // The refusal test relies on these limits: a 128-point transform, at most 300 taps and 4
  // sections, 2 channels, and blocks of 64 frames, half the transform as alloc demands.
  zdsp_fiir_processor_config config{128, 300, 4, 2, 64};
  zdsp_test::TwoPass pass;
  zdsp_fiir_processor* fiir = nullptr;
};

TEST_F(FiirTest, ImpulseResponseIsTheTapsFollowedByTheIirTail) {
  auto head0 = zdsp_test::randomSignal(200, 1);
  auto head1 = zdsp_test::randomSignal(100, 2);
  std::vector<zdsp_piir_section> tail0 = {{-1.6f, 0.7f, 0.3f, -0.1f}, {0.5f, 0.2f, 0.1f, 0.05f}};
  ASSERT_EQ(zdsp_fiir_processor_set_fiir_element(fiir, 0, head0.data(), 200, tail0.data(), 2), 0);
  // a head and no sections: a plain FIR
  ASSERT_EQ(zdsp_fiir_processor_set_fiir_element(fiir, 1, head1.data(), 100, tail0.data(), 0), 0);
  ASSERT_EQ(zdsp_fiir_processor_commit(fiir), 0);
  auto h = impulseResponses(16);
  auto tail = sectionsResponse(tail0, 1024);
  for (int n = 0; n < 1024; ++n) {
    // The tail's own time starts where the taps end, so sample 200 must equal tail[0]. As 200 = 3
    // * 64 + 8, the joint falls inside a block.
    double want0 = n < 200 ? head0[n] : tail[n - 200];
    double want1 = n < 100 ? head1[n] : 0.0;
    ASSERT_NEAR(h[0][n], want0, 1e-5) << n;
    ASSERT_NEAR(h[1][n], want1, 1e-5) << n;
  }
}

TEST_F(FiirTest, ZeroHeadOutputsTheSectionResponseDelayedByTheTapCount) {
  std::vector<float> zeros(150, 0.0f);
  // With no feedback and b0 = 1 the section passes its input unchanged, so the whole response is
  // one impulse at sample 150, frame 22 of the third block.
  std::vector<zdsp_piir_section> unit = {{0.0f, 0.0f, 1.0f, 0.0f}};
  ASSERT_EQ(zdsp_fiir_processor_set_fiir_element(fiir, 0, zeros.data(), 150, unit.data(), 1), 0);
  ASSERT_EQ(zdsp_fiir_processor_set_fiir_element(fiir, 1, zeros.data(), 150, unit.data(), 1), 0);
  ASSERT_EQ(zdsp_fiir_processor_commit(fiir), 0);
  auto h = impulseResponses(4);
  for (int n = 0; n < 256; ++n) ASSERT_NEAR(h[0][n], n == 150 ? 1.0 : 0.0, 1e-6) << n;
}

TEST_F(FiirTest, RefusesBadElementsAndMismatchedChannels) {
  std::vector<float> taps(10, 0.1f);
  std::vector<zdsp_piir_section> sections(5, {0, 0, 1, 0});
  EXPECT_EQ(zdsp_fiir_processor_set_fiir_element(fiir, 0, taps.data(), 10, sections.data(), 5), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_fiir_processor_set_fiir_element(fiir, 2, taps.data(), 10, sections.data(), 1), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_fiir_processor_set_fiir_element(fiir, -1, taps.data(), 10, sections.data(), 1), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_fiir_processor_set_fiir_element(fiir, 0, nullptr, 10, sections.data(), 1), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_fiir_processor_set_fiir_element(fiir, 0, taps.data(), 10, nullptr, 1), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_fiir_processor_set_fiir_element(nullptr, 0, taps.data(), 10, sections.data(), 1), ZDSP_ERR_ARG);
  std::vector<float> long_taps(301, 0.1f);
  EXPECT_EQ(zdsp_fiir_processor_set_fiir_element(fiir, 0, long_taps.data(), 301, sections.data(), 1), ZDSP_ERR_ARG);
  EXPECT_EQ(fiir->fdl->loading, 0);  // nothing was loaded

  Channels two(2, 64), one(1, 64);
  zdsp_test::takeLastError();
  EXPECT_EQ(zdsp_test::process(fiir, two, two, 64), ZDSP_ERR_STATE);  // no head committed yet
  EXPECT_EQ(zdsp_test::takeLastError(), "FDL not initialized");
  // Still nothing is committed, yet the result is the argument error: a channel mismatch takes
  // precedence over the missing head.
  EXPECT_EQ(zdsp_test::process(fiir, two, one, 64), ZDSP_ERR_ARG);
  zdsp_test::takeLastError();
}

// The head's convolver takes blocks of exactly N / 2 frames; any other block would leave the
// tails unprocessed, so such a configuration is refused when the processor is made.
TEST(Fiir, AllocAndInitRefuseABlockOtherThanHalfTheTransform) {
  for (int frames : {128, 512, 255}) {
    SCOPED_TRACE(frames);
    zdsp_test::takeLastError();
    zdsp_fiir_processor_config config{512, 300, 4, 2, frames};
    zdsp_test::TwoPass pass;
    zdsp_fiir_processor* fiir = nullptr;
    EXPECT_FALSE(pass.build([&](zdsp_allocator* a) { zdsp_fiir_processor_alloc(a, &fiir, &config); }));
    EXPECT_EQ(pass.error(), "fiir: frames (" + std::to_string(frames) + ") != fft size / 2 (256)");
  }
  zdsp_fiir_processor_config config{512, 300, 4, 2, 256};
  zdsp_test::TwoPass pass;
  zdsp_fiir_processor* fiir = nullptr;
  ASSERT_TRUE(pass.build([&](zdsp_allocator* a) { zdsp_fiir_processor_alloc(a, &fiir, &config); })) << pass.error();
  EXPECT_EQ(zdsp_fiir_processor_init(fiir, &config), 0);
  // Init checks the pair again on its own, so a config changed after alloc is refused as well.
  // Further down, a 1024-point transform would need 512 frames, not 256.
  config.frames = 128;
  EXPECT_EQ(zdsp_fiir_processor_init(fiir, &config), ZDSP_ERR_ARG);
  config.frames = 256;
  config.fft_size = 1024;
  EXPECT_EQ(zdsp_fiir_processor_init(fiir, &config), ZDSP_ERR_ARG);
}

TEST_F(FiirTest, FlushClearsTheTailsAndProcessingDoesNotAllocate) {
  auto head = zdsp_test::randomSignal(64, 3);
  // The section has a double pole at 0.9 and a DC gain of 0.2 / (1 - 1.8 + 0.81) = 20, so the 0.5
  // input drives the tail to about 10. Without the flush that would still ring through the next
  // block, far above the 1e-12 limit.
  std::vector<zdsp_piir_section> tail = {{-1.8f, 0.81f, 0.2f, 0.0f}};
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(zdsp_fiir_processor_set_fiir_element(fiir, c, head.data(), 64, tail.data(), 1), 0);
  }
  ASSERT_EQ(zdsp_fiir_processor_commit(fiir), 0);
  Channels in(2, 64, 0.5f), out(2, 64);
  size_t count = testsupport::countAllocations([&] {
    for (int i = 0; i < 8; ++i) zdsp_test::process(fiir, in, out, 64);
  });
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(fiir->ops->flush(reinterpret_cast<zdsp_processor*>(fiir)), 0);
  in.fill(0.0f);
  // Success here shows that flush drops the history but keeps the committed filters, since an
  // uncommitted processor returns ZDSP_ERR_STATE.
  ASSERT_EQ(zdsp_test::process(fiir, in, out, 64), 0);
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(out[0][i], 0.0f, 1e-12f);
}

}  // namespace
