/*
 * Checks a matrix FIR convolver, where each loaded cell filters one input into one output and
 * cells on the same output add up, and a related processor that also delays each filtered path.
 * Filters go in through a loader: cells are loaded one by one and take effect on commit, or are
 * dropped on cancel. Block-by-block output is compared with a direct convolution of the whole
 * signal. Further tests cover cell, tap and delay limits, the flush when filters are swapped, and
 * processing without allocation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "processor_test_util.h"
#include "zdsp/zdsp_fir_convolver.h"
#include "zdsp/zdsp_fir_delay_processor.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::Channels;
using zdsp_test::Heap;

// The loader functions take the base type, so this works only for records that can be read as a
// zdsp_processor from their first byte.
zdsp_processor* asProcessor(void* p) { return static_cast<zdsp_processor*>(p); }

struct Cell {
  int input;
  int output;
  std::vector<float> taps;
};

class FirConvolverTest : public ::testing::Test {
 protected:
  zdsp_fir_convolver* make(const zdsp_fir_convolver_config& config) {
    zdsp_fir_convolver* conv = nullptr;
    zdsp_fir_convolver_alloc(heap.get(), &conv, &config);
    EXPECT_TRUE(heap.good());
    EXPECT_EQ(zdsp_fir_convolver_init(conv, &config), 0);
    return conv;
  }
  // Replaces the whole filter set: clear, load each cell, commit. The first cell refused ends the
  // load with its status and nothing is committed.
  static int load(zdsp_fir_convolver* conv, const std::vector<Cell>& cells) {
    const zdsp_cell_loader_ops* loader = zdsp_cell_loader_of(asProcessor(conv));
    loader->clear_cells(asProcessor(conv));
    for (const auto& c : cells) {
      int status =
          loader->load_cell(asProcessor(conv), c.input, c.output, c.taps.data(), static_cast<int>(c.taps.size()));
      if (status != 0) return status;
    }
    return loader->load_commit(asProcessor(conv));
  }
  Heap heap;
};

TEST_F(FirConvolverTest, EveryCellSeesItsInputsHistoryAsIfItWereAlone) {
  struct Case {
    int max_cells;
    std::vector<Cell> cells;
  };
  const std::vector<Case> cases = {
      // diagonal: one cell per input
      {2, {{0, 0, zdsp_test::randomSignal(20, 1)}, {1, 1, zdsp_test::randomSignal(7, 2)}}},
      // as many cells as a diagonal, but both on one input
      {2, {{0, 0, zdsp_test::randomSignal(20, 10)}, {0, 1, zdsp_test::randomSignal(9, 11)}}},
      // full matrix, tap counts differing on one input
      {4,
       {{0, 0, zdsp_test::randomSignal(20, 3)},
        {0, 1, zdsp_test::randomSignal(3, 4)},
        {1, 0, zdsp_test::randomSignal(11, 5)},
        {1, 1, zdsp_test::randomSignal(20, 6)}}},
  };
  for (const auto& c : cases) {
    zdsp_fir_convolver* conv = make({20, 2, 2, c.max_cells, 16});
    // The flag follows from the configured capacity, not from the routing: it is already set
    // before any cell is loaded, and the second case has it at 1 with both cells on input 0.
    EXPECT_EQ(conv->diagonal, c.max_cells == 2 ? 1 : 0);
    ASSERT_EQ(load(conv, c.cells), 0);
    // The signal spans 10 blocks of 16 frames. A 20-tap filter looks back 19 frames, more than one
    // block, so a wrong history would show up at the block borders.
    std::vector<std::vector<float>> inputs = {zdsp_test::randomSignal(160, 8), zdsp_test::randomSignal(160, 9)};
    std::vector<std::vector<float>> outputs(2);
    Channels in(2, 16), out(2, 16);
    for (int b = 0; b < 10; ++b) {
      for (int i = 0; i < 2; ++i) std::copy_n(inputs[i].begin() + b * 16, 16, in[i]);
      ASSERT_EQ(zdsp_test::process(conv, in, out, 16), 0);
      for (int o = 0; o < 2; ++o) outputs[o].insert(outputs[o].end(), out[o], out[o] + 16);
    }
    for (int o = 0; o < 2; ++o) {
      std::vector<double> want(160, 0.0);
      // The reference convolves every cell with its own input separately and sums those that share
      // an output, so cells with different tap counts must not disturb each other.
      for (const auto& cell : c.cells) {
        if (cell.output != o) continue;
        auto y = zdsp_test::convolve(inputs[cell.input], cell.taps, 160);
        for (size_t n = 0; n < 160; ++n) want[n] += y[n];
      }
      EXPECT_LT(zdsp_test::relativeError(outputs[o], want), 1e-6) << "output " << o;
    }
  }
}

TEST_F(FirConvolverTest, AllocRefusesCellCountsOutsideTheMatrix) {
  // A 2 x 2 matrix has 4 cells and its diagonal 2, so 1 is too few and 5 too many.
  for (int cells : {1, 5}) {
    zdsp_test::takeLastError();
    zdsp_fir_convolver_config config{8, 2, 2, cells, 16};
    zdsp_test::TwoPass pass;
    zdsp_fir_convolver* conv = nullptr;
    EXPECT_FALSE(pass.build([&](zdsp_allocator* a) { zdsp_fir_convolver_alloc(a, &conv, &config); }));
    EXPECT_EQ(pass.error(), "fir convolver: max_num_cells (" + std::to_string(cells) + ") error");
  }
  zdsp_fir_convolver_config config{8, 2, 2, 4, 16};
  zdsp_test::TwoPass pass;
  zdsp_fir_convolver* conv = nullptr;
  ASSERT_TRUE(pass.build([&](zdsp_allocator* a) { zdsp_fir_convolver_alloc(a, &conv, &config); }));
  EXPECT_EQ(zdsp_fir_convolver_init(conv, &config), 0);
}

TEST_F(FirConvolverTest, LoaderLimitsAndCommitSemantics) {
  zdsp_fir_convolver* conv = make({4, 2, 2, 4, 8});
  zdsp_processor* p = asProcessor(conv);
  const zdsp_cell_loader_ops* loader = conv->loader;
  std::vector<float> two = {2.0f}, three = {3.0f}, longer(5, 1.0f);
  EXPECT_EQ(loader->load_cell(p, 0, 0, longer.data(), 5), ZDSP_ERR_ARG);  // above the maximum taps
  EXPECT_EQ(loader->load_cell(p, 2, 0, two.data(), 1), ZDSP_ERR_ARG);
  // The index runs through (0,0), (0,1), (1,0), (1,1). All four loads fit, so the two refused ones
  // above used up no item.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(loader->load_cell(p, i / 2, i % 2, two.data(), 1), 0);
  // Loading a route a second time does not replace the earlier cell; it asks for a fifth item and
  // finds none.
  EXPECT_EQ(loader->load_cell(p, 0, 0, two.data(), 1), ZDSP_ERR_BUSY);  // no item left
  EXPECT_EQ(loader->load_commit(p), 0);

  Channels in(2, 8, 1.0f), out(2, 8);
  ASSERT_EQ(zdsp_test::process(conv, in, out, 8), 0);
  // Both inputs are 1 and each reaches output 0 through a gain of 2, so 2 + 2 = 4.
  EXPECT_FLOAT_EQ(out[0][0], 4.0f);
  // a cancelled load keeps the active set's routing (the items it rewrote are not restored:
  // a convolver is loaded only while it is not processed)
  EXPECT_EQ(loader->load_cell(p, 0, 0, three.data(), 1), 0);
  EXPECT_EQ(loader->load_cancel(p), 0);
  ASSERT_EQ(zdsp_test::process(conv, in, out, 8), 0);
  // The cancelled cell was meant for output 0, so output 1 is read: it still sums its two cells of
  // gain 2.
  EXPECT_FLOAT_EQ(out[1][0], 4.0f);
  EXPECT_EQ(loader->load_commit(p), ZDSP_ERR_STATE);
}

TEST_F(FirConvolverTest, NewFiltersAreHeardFromTheProcessCallAfterCommit) {
  zdsp_fir_convolver* conv = make({4, 1, 1, 1, 8});
  ASSERT_EQ(load(conv, {{0, 0, {1.0f}}}), 0);
  Channels in(1, 8, 1.0f), out(1, 8);
  ASSERT_EQ(zdsp_test::process(conv, in, out, 8), 0);
  EXPECT_EQ(out[0][7], 1.0f);
  ASSERT_EQ(load(conv, {{0, 0, {0.0f, 0.0f, 5.0f}}}), 0);
  ASSERT_EQ(zdsp_test::process(conv, in, out, 8), 0);
  // the swap flushed the history: the first two samples see no earlier input
  EXPECT_EQ(out[0][0], 0.0f);
  EXPECT_EQ(out[0][1], 0.0f);
  // The new filter is a gain of 5 delayed by two samples, so the first input sample of this block
  // arrives here. Had the old history been kept, out[0][0] would already be 5.
  EXPECT_EQ(out[0][2], 5.0f);
}

TEST(FirDelayProcessor, CellsFilterThenDelay) {
  Heap heap;
  zdsp_fir_delay_processor* fd = nullptr;
  zdsp_fir_delay_processor_alloc(heap.get(), &fd, 50, 8, 2, 16);
  ASSERT_TRUE(heap.good());
  ASSERT_EQ(zdsp_fir_delay_processor_init(fd, 50, 0, 2, 16), 0);
  // The output starts at 4 so that the zero checked below proves the silent processor really
  // writes its output.
  Channels in(2, 16), out(2, 16, 4.0f);
  auto signal = zdsp_test::randomSignal(160, 21);
  // an initialised processor is silent
  ASSERT_EQ(zdsp_test::process(fd, in, out, 16), 0);
  EXPECT_EQ(out[0][0], 0.0f);

  std::vector<float> taps = {0.5f, 0.25f, -1.0f};
  // The largest delay given to alloc is 50. Neither refused call takes a chain, as the two valid
  // ones that follow still succeed.
  EXPECT_EQ(zdsp_fir_delay_processor_set(fd, 0, 0, 51, taps.data(), 3), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_fir_delay_processor_set(fd, 0, 0, -1, taps.data(), 3), ZDSP_ERR_ARG);
  ASSERT_EQ(zdsp_fir_delay_processor_set(fd, 0, 0, 0, taps.data(), 3), 0);
  // A delay of 23 is 16 + 7, so the delayed signal has to cross a block border at an uneven
  // offset.
  ASSERT_EQ(zdsp_fir_delay_processor_set(fd, 0, 1, 23, taps.data(), 3), 0);
  EXPECT_EQ(zdsp_fir_delay_processor_set(fd, 1, 1, 5, taps.data(), 3), ZDSP_ERR_STATE);  // every chain used
  ASSERT_EQ(zdsp_fir_delay_processor_commit(fd), 0);

  std::vector<float> direct, delayed;
  for (int b = 0; b < 10; ++b) {
    std::copy_n(signal.begin() + b * 16, 16, in[0]);
    ASSERT_EQ(zdsp_test::process(fd, in, out, 16), 0);
    direct.insert(direct.end(), out[0], out[0] + 16);
    delayed.insert(delayed.end(), out[1], out[1] + 16);
  }
  auto want = zdsp_test::convolve(signal, taps, 160);
  for (size_t n = 0; n < 160; ++n) {
    ASSERT_NEAR(direct[n], want[n], 1e-6) << n;
    // Both cells use the same taps on input 0, so output 1 is output 0 shifted: sample 23 must
    // equal want[0], and the samples before it are zero.
    ASSERT_NEAR(delayed[n], n < 23 ? 0.0 : want[n - 23], 1e-6) << n;
  }
}

TEST(ConvolverFamily, ProcessingDoesNotAllocate) {
  Heap heap;
  zdsp_fir_convolver* conv = nullptr;
  zdsp_fir_convolver_config config{64, 2, 2, 4, 32};
  zdsp_fir_convolver_alloc(heap.get(), &conv, &config);
  zdsp_fir_convolver_init(conv, &config);
  auto taps = zdsp_test::randomSignal(64, 2);
  for (int i = 0; i < 4; ++i) conv->loader->load_cell(asProcessor(conv), i / 2, i % 2, taps.data(), 64);
  conv->loader->load_commit(asProcessor(conv));
  zdsp_fir_delay_processor* fd = nullptr;
  zdsp_fir_delay_processor_alloc(heap.get(), &fd, 100, 16, 2, 32);
  zdsp_fir_delay_processor_init(fd, 100, 0, 2, 32);
  Channels in(2, 32, 0.5f), out(2, 32);
  // Loading and commit happen before the count starts, so only processing is measured: the
  // convolver with all four cells in use, the delay processor as init left it, with no chain set.
  size_t count = testsupport::countAllocations([&] {
    for (int i = 0; i < 4; ++i) {
      zdsp_test::process(conv, in, out, 32);
      zdsp_test::process(fd, in, out, 32);
    }
  });
  EXPECT_EQ(count, 0u);
}

}  // namespace
