/*
 * Drives the matrix processor and the gain, IIR and unit processors through real process calls and
 * compares output samples with hand-worked values. A matrix routes inputs to outputs through cells
 * that each hold a filter. Cells are collected into a set, committed, and become active when the
 * next process call swaps the set in, so the order of set, commit and run decides what each check
 * sees. Test filters with known factors make each cell's share of a sum readable in the output.
 * The last tests check the channel limit at allocation and that processing leaves the heap alone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "processor_test_util.h"
#include "zdsp/zdsp_fir_convolver.h"
#include "zdsp/zdsp_gain_processor.h"
#include "zdsp/zdsp_iir_processor.h"
#include "zdsp/zdsp_matrix_processor.h"
#include "zdsp/zdsp_unit_processor.h"

namespace {

using zdsp_test::Channels;
using zdsp_test::Heap;

// A cell filter that scales by a factor and counts its flushes.
struct ScaleFilter {
  // Must stay the first member: the struct is handed over as a zdsp_filter, and calls on that go
  // through the ops pointer at its start.
  const zdsp_filter_ops* ops;
  float factor;
  int flushes;
};

int scaleId(zdsp_filter*) { return 99; }
int scaleFlush(zdsp_filter* f) {
  reinterpret_cast<ScaleFilter*>(f)->flushes++;
  return 0;
}
// Handles write and add; in any other mode dst keeps its contents, which the test of
// ZDSP_MODE_NONE relies on.
int scaleProcess(zdsp_filter* f, zdsp_context*, const float* src, float* dst, int frames, int mode) {
  float factor = reinterpret_cast<ScaleFilter*>(f)->factor;
  for (int i = 0; i < frames; ++i) {
    if (mode == ZDSP_MODE_WRITE) dst[i] = src[i] * factor;
    if (mode == ZDSP_MODE_ADD) dst[i] += src[i] * factor;
  }
  return 0;
}
const zdsp_filter_ops kScaleOps = {scaleId, scaleFlush, scaleProcess};

zdsp_filter* asFilter(ScaleFilter& f) { return reinterpret_cast<zdsp_filter*>(&f); }

// Gives each test a fresh matrix with room for four cells and two filters whose flush counts start
// at 0. The matrix is handed the address of a filter, so filters have to outlive the process calls
// that run them.
class MatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zdsp_matrix_processor_alloc(heap.get(), &matrix, 4);
    // The alloc call's result is judged through the allocator, so this has to pass before init
    // touches the matrix.
    ASSERT_TRUE(heap.good());
    ASSERT_EQ(zdsp_matrix_processor_init(matrix, 4), 0);
  }
  // Runs a block of 8 frames, so the channels passed in need at least 8 samples each. Returns the
  // escape code, or 0 when the call ran through.
  int run(Channels& in, Channels& out, int mode = ZDSP_MODE_WRITE) {
    return zdsp_test::process(matrix, in, out, 8, mode);
  }

  Heap heap;
  zdsp_matrix_processor* matrix = nullptr;
  ScaleFilter twice{&kScaleOps, 2.0f, 0};
  ScaleFilter thrice{&kScaleOps, 3.0f, 0};
};

TEST_F(MatrixTest, CommittedSetTakesEffectAtTheNextProcessCallAndIsFlushedThen) {
  // Outputs start at -1 so that a zeroed output can be told from one that was left alone.
  Channels in(2, 8, 1.0f), out(2, 8, -1.0f);
  ASSERT_EQ(zdsp_matrix_processor_set_filter(matrix, 0, 0, asFilter(twice)), 0);
  ASSERT_EQ(zdsp_matrix_processor_commit(matrix), 0);
  zdsp_filter* found = nullptr;
  EXPECT_EQ(zdsp_matrix_processor_get_filter(matrix, 0, 0, &found), ZDSP_ERR_ARG);  // not active yet
  // Commit must not flush: the filter is first touched by the process call that swaps the set in.
  EXPECT_EQ(twice.flushes, 0);

  ASSERT_EQ(run(in, out), 0);
  EXPECT_EQ(twice.flushes, 1);
  // Input 1 times the factor 2 of cell (0, 0).
  EXPECT_EQ(out[0][0], 2.0f);
  EXPECT_EQ(out[1][0], 0.0f);  // an output without a cell is zeroed in mode 0
  EXPECT_EQ(zdsp_matrix_processor_get_filter(matrix, 0, 0, &found), 0);
  EXPECT_EQ(found, asFilter(twice));

  ASSERT_EQ(run(in, out), 0);
  EXPECT_EQ(twice.flushes, 1);  // only at the swap
}

// Sets the cells in reverse input order, so the sum must not depend on which cell was added first.
TEST_F(MatrixTest, CellsOnOneOutputAreSummedAndOutputsWithoutCellsFollowTheMode) {
  Channels in(2, 8), out(2, 8, 5.0f);
  in.channel(0).assign(8, 1.0f);
  in.channel(1).assign(8, 10.0f);
  zdsp_matrix_processor_set_filter(matrix, 1, 0, asFilter(thrice));
  zdsp_matrix_processor_set_filter(matrix, 0, 0, asFilter(twice));
  ASSERT_EQ(zdsp_matrix_processor_commit(matrix), 0);

  ASSERT_EQ(run(in, out, ZDSP_MODE_ADD), 0);
  // The old content 5, plus input 0 as 1 * 2, plus input 1 as 10 * 3, gives 37.
  EXPECT_EQ(out[0][3], 5.0f + 2.0f + 30.0f);
  EXPECT_EQ(out[1][3], 5.0f);  // untouched in mode 1

  ASSERT_EQ(run(in, out, ZDSP_MODE_WRITE), 0);
  // 2 + 30: in write mode the first cell on an output overwrites the 5s and the next one has to
  // add. If both wrote, one of the two terms would be lost.
  EXPECT_EQ(out[0][3], 32.0f);
  EXPECT_EQ(out[1][3], 0.0f);

  out.fill(7.0f);
  ASSERT_EQ(run(in, out, ZDSP_MODE_NONE), 0);
  EXPECT_EQ(out[0][3], 7.0f);  // no output: the second cell must not add either
  EXPECT_EQ(out[1][3], 7.0f);
}

// The matrix holds four cells, so the fifth set call fails with a state error. That refusal leaves
// the set open and its count at 4, and the commit after it still succeeds.
TEST_F(MatrixTest, SetFilterBeyondCapacityIsRefusedAndTheCellsThatFitAreCommitted) {
  ScaleFilter filters[5] = {
      {&kScaleOps, 1, 0}, {&kScaleOps, 1, 0}, {&kScaleOps, 1, 0}, {&kScaleOps, 1, 0}, {&kScaleOps, 1, 0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(zdsp_matrix_processor_set_filter(matrix, i, 0, asFilter(filters[i])), 0);
  }
  EXPECT_EQ(zdsp_matrix_processor_get_next_set_index(matrix), 4);
  EXPECT_EQ(zdsp_matrix_processor_set_filter(matrix, 3, 3, asFilter(filters[4])), ZDSP_ERR_STATE);
  EXPECT_EQ(zdsp_matrix_processor_get_next_set_index(matrix), 4);
  EXPECT_EQ(zdsp_matrix_processor_commit(matrix), 0);
  // Commit closes the set, so the index for the next one starts at 0 again.
  EXPECT_EQ(zdsp_matrix_processor_get_next_set_index(matrix), 0);
  Channels in(4, 8, 1.0f), out(4, 8);
  ASSERT_EQ(run(in, out), 0);
  // Four inputs of 1, each through a factor of 1, all land on output 0.
  EXPECT_EQ(out[0][0], 4.0f);
  zdsp_filter* found = nullptr;
  EXPECT_EQ(zdsp_matrix_processor_get_filter(matrix, 2, 0, &found), 0);
  EXPECT_EQ(found, asFilter(filters[2]));
  EXPECT_EQ(zdsp_matrix_processor_get_filter(matrix, 3, 3, &found), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_matrix_processor_get_filter(matrix, 0, 0, nullptr), ZDSP_ERR_ARG);
}

// Valid outputs run from 0 to ZDSP_MAX_CHANNELS - 1, and negative inputs are refused as well.
TEST_F(MatrixTest, SetFilterRefusesOutputsTheMaskCannotHold) {
  EXPECT_EQ(zdsp_matrix_processor_set_filter(matrix, 0, ZDSP_MAX_CHANNELS, asFilter(twice)), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_matrix_processor_set_filter(matrix, 0, -1, asFilter(twice)), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_matrix_processor_set_filter(matrix, -1, 0, asFilter(twice)), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_matrix_processor_set_filter(matrix, 0, ZDSP_MAX_CHANNELS - 1, asFilter(twice)), 0);
  // Of the four calls above just the last took a cell; a refused call must not use one up.
  EXPECT_EQ(zdsp_matrix_processor_get_next_set_index(matrix), 1);
}

TEST_F(MatrixTest, CommitAndCancelNeedASetInProgressAndCancelKeepsTheActiveSet) {
  // Nothing has been set yet, so there is no set to commit or to drop.
  EXPECT_EQ(zdsp_matrix_processor_commit(matrix), ZDSP_ERR_STATE);
  EXPECT_EQ(zdsp_matrix_processor_cancel(matrix), ZDSP_ERR_STATE);
  zdsp_matrix_processor_set_filter(matrix, 0, 0, asFilter(twice));
  zdsp_matrix_processor_commit(matrix);
  Channels in(1, 8, 1.0f), out(1, 8);
  run(in, out);
  zdsp_matrix_processor_set_filter(matrix, 0, 0, asFilter(thrice));
  EXPECT_EQ(zdsp_matrix_processor_cancel(matrix), 0);
  run(in, out);
  // Still the factor 2 of the active set; the cancelled set would have given 3.
  EXPECT_EQ(out[0][0], 2.0f);
  // clear then commit removes every cell
  EXPECT_EQ(zdsp_matrix_processor_clear(matrix), 0);
  // Clear counts as starting a set, an empty one, so this commit is accepted where the one at the
  // top of the test was not.
  EXPECT_EQ(zdsp_matrix_processor_commit(matrix), 0);
  out.fill(9.0f);
  run(in, out);
  EXPECT_EQ(out[0][0], 0.0f);
}

// Starting a new set withdraws a committed one that has not been swapped in yet. The first run
// therefore plays neither filter, and the second plays the new set alone.
TEST_F(MatrixTest, ANewSetStartedBeforeTheSwapReplacesTheCommittedOneWhole) {
  zdsp_matrix_processor_set_filter(matrix, 0, 0, asFilter(twice));
  zdsp_matrix_processor_commit(matrix);
  // a second load before any process call: the half-built set must never play
  zdsp_matrix_processor_set_filter(matrix, 0, 0, asFilter(thrice));
  Channels in(1, 8, 1.0f), out(1, 8, 4.0f);
  run(in, out);
  EXPECT_EQ(out[0][0], 0.0f);  // the old (empty) set still plays
  zdsp_matrix_processor_commit(matrix);
  run(in, out);
  // 1 * 3 from the second set; had the first set survived beside it, the sum would be 5.
  EXPECT_EQ(out[0][0], 3.0f);
}

// Cells are added as (1, 0), (0, 1), (0, 0) but visited sorted by input and then by output, so the
// callback order does not depend on the order of the set calls.
TEST_F(MatrixTest, PreProcessCallbackSeesCellsInInputThenOutputOrder) {
  ScaleFilter f[3] = {{&kScaleOps, 1, 0}, {&kScaleOps, 1, 0}, {&kScaleOps, 1, 0}};
  zdsp_matrix_processor_set_filter(matrix, 1, 0, asFilter(f[0]));
  zdsp_matrix_processor_set_filter(matrix, 0, 1, asFilter(f[1]));
  zdsp_matrix_processor_set_filter(matrix, 0, 0, asFilter(f[2]));
  zdsp_matrix_processor_commit(matrix);
  std::vector<std::pair<int, int>> seen;
  // The lambda captures nothing so that it converts to a plain function pointer; the list reaches
  // it through the user pointer and must live until the run below is over.
  zdsp_matrix_processor_set_pre_process(
      matrix,
      [](void* user, int i, int o) {
        static_cast<std::vector<std::pair<int, int>>*>(user)->push_back({i, o});
      },
      &seen);
  Channels in(2, 8), out(2, 8);
  run(in, out);
  std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 1}, {1, 0}};
  EXPECT_EQ(seen, expected);
}

// With a ramp of 4 frames, going from 1 to 0.5 takes steps of 0.125. Blocks of 3 frames split the
// ramp, so its position has to carry over from one call to the next.
TEST(GainProcessor, RampReachesTheTargetOverTheRampLengthAcrossCalls) {
  Heap heap;
  zdsp_gain_processor* gain = nullptr;
  zdsp_gain_processor_alloc(heap.get(), &gain, 2);
  ASSERT_TRUE(heap.good());
  ASSERT_EQ(zdsp_gain_processor_init(gain, 2, 4), 0);
  EXPECT_EQ(gain->ops->get_id(reinterpret_cast<zdsp_processor*>(gain)), 11);
  Channels in(2, 3, 1.0f), out(2, 3);
  ASSERT_EQ(zdsp_test::process(gain, in, out, 3), 0);  // activates the cells
  EXPECT_EQ(out[0][0], 1.0f);
  ASSERT_EQ(zdsp_gain_processor_set_gain(gain, 0, 0.5f), 0);
  float target = 0;
  // Reads back the target at once, although no frame of the ramp has been processed yet.
  EXPECT_EQ(zdsp_gain_processor_get_gain(gain, 0, &target), 0);
  EXPECT_EQ(target, 0.5f);

  std::vector<float> seen;
  for (int call = 0; call < 2; ++call) {
    ASSERT_EQ(zdsp_test::process(gain, in, out, 3), 0);
    seen.insert(seen.end(), out.channel(0).begin(), out.channel(0).end());
    // Channel 1 keeps its gain of 1 while channel 0 ramps.
    EXPECT_EQ(out[1][0], 1.0f);
  }
  // The first call yields 1, 0.875, 0.75; the second yields 0.625 and then holds at the target
  // 0.5.
  std::vector<float> expected = {1.0f, 0.875f, 0.75f, 0.625f, 0.5f, 0.5f};
  EXPECT_EQ(seen, expected);

  // mode 1 adds the gained input
  out.fill(1.0f);
  ASSERT_EQ(zdsp_test::process(gain, in, out, 3, ZDSP_MODE_ADD), 0);
  // The old content 1 plus the input 1 at the settled gain 0.5.
  EXPECT_EQ(out[0][2], 1.5f);
}

TEST(GainProcessor, RefusesChannelsOutsideTheConfiguration) {
  Heap heap;
  zdsp_gain_processor* gain = nullptr;
  zdsp_gain_processor_alloc(heap.get(), &gain, 2);
  ASSERT_EQ(zdsp_gain_processor_init(gain, 2, 0), 0);
  float g;
  EXPECT_EQ(zdsp_gain_processor_set_gain(gain, 2, 0.5f), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_gain_processor_set_gain(gain, -1, 0.5f), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_gain_processor_set_gain(nullptr, 0, 0.5f), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_gain_processor_get_gain(gain, 2, &g), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_gain_processor_get_gain(gain, 0, nullptr), ZDSP_ERR_ARG);
  // ramp length 0: the new gain applies at once
  EXPECT_EQ(zdsp_gain_processor_set_gain(gain, 1, 0.25f), 0);
  Channels in(2, 4, 2.0f), out(2, 4);
  ASSERT_EQ(zdsp_test::process(gain, in, out, 4), 0);
  // Input 2 times 0.25, already on the first frame because there is no ramp.
  EXPECT_EQ(out[1][0], 0.5f);
}

// The channels refer to one coefficient object instead of taking private copies, which the update
// halfway through proves.
TEST(IirProcessor, EveryChannelRunsTheSharedCoefficients) {
  Heap heap;
  zdsp_iir_coefficients* coefficients = nullptr;
  zdsp_iir_coefficients_alloc(heap.get(), &coefficients, 2);
  zdsp_iir_processor* iir = nullptr;
  zdsp_iir_processor_alloc(heap.get(), &iir, 3, 2, 0);
  ASSERT_TRUE(heap.good());
  // With the other four values at 0 the section is a plain gain, so an input of 2 comes out as 1.
  zdsp_iir_section half = {0, 0, 0.5f, 0, 0};
  ASSERT_EQ(zdsp_iir_coefficients_init(coefficients, &half, 1), 0);
  ASSERT_EQ(zdsp_iir_processor_init(iir, coefficients, 3), 0);
  Channels in(3, 4, 2.0f), out(3, 4);
  ASSERT_EQ(zdsp_test::process(iir, in, out, 4), 0);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c][3], 1.0f, 1e-6f);
  // one update reaches every channel
  zdsp_iir_section quarter = {0, 0, 0.25f, 0, 0};
  ASSERT_EQ(zdsp_iir_coefficients_update(coefficients, &quarter, 0), 0);
  ASSERT_EQ(zdsp_test::process(iir, in, out, 4), 0);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c][3], 0.5f, 1e-6f);
}

TEST(UnitProcessor, PassesOrSilencesAccordingToTheMode) {
  Heap heap;
  zdsp_unit_processor* pass = nullptr;
  zdsp_unit_processor* mute = nullptr;
  zdsp_unit_processor_alloc(heap.get(), &pass, 1);
  zdsp_unit_processor_alloc(heap.get(), &mute, 0);
  ASSERT_TRUE(heap.good());
  // One output more than there are inputs, to see what happens to a channel with no source.
  Channels in(2, 4, 3.0f), out(3, 4, 1.0f);
  ASSERT_EQ(zdsp_test::process(pass, in, out, 4, ZDSP_MODE_ADD), 0);
  EXPECT_EQ(out[0][0], 4.0f);
  // Output 2 has no input to add, so its 1 stays; in write mode below it is zeroed.
  EXPECT_EQ(out[2][0], 1.0f);
  ASSERT_EQ(zdsp_test::process(pass, in, out, 4, ZDSP_MODE_WRITE), 0);
  EXPECT_EQ(out[1][0], 3.0f);
  EXPECT_EQ(out[2][0], 0.0f);
  out.fill(1.0f);
  ASSERT_EQ(zdsp_test::process(mute, in, out, 4, ZDSP_MODE_ADD), 0);
  // Muted in add mode means adding nothing, not clearing what is there.
  EXPECT_EQ(out[0][0], 1.0f);
  ASSERT_EQ(zdsp_test::process(mute, in, out, 4, ZDSP_MODE_WRITE), 0);
  EXPECT_EQ(out[0][0], 0.0f);
}

// The matrix tells outputs apart by the bits of one 64-bit mask: a processor on it must refuse
// more channels when it is made, not mute the ones beyond.
TEST(MatrixFamily, AllocRefusesMoreChannelsThanTheMaskHolds) {
  struct Case {
    const char* name;
    std::function<void(zdsp_allocator*, int)> alloc;
    std::string error;  // for 65 channels
  };
  const std::vector<Case> cases = {
      {"gain",
       [](zdsp_allocator* a, int channels) {
         zdsp_gain_processor* p = nullptr;
         zdsp_gain_processor_alloc(a, &p, channels);
       },
       "gain processor: channels (65) error"},
      {"iir",
       [](zdsp_allocator* a, int channels) {
         zdsp_iir_processor* p = nullptr;
         zdsp_iir_processor_alloc(a, &p, channels, 1, 0);
       },
       "iir processor: channels (65) or sections (1) error"},
      {"fir convolver",
       [](zdsp_allocator* a, int channels) {
         zdsp_fir_convolver* p = nullptr;
         zdsp_fir_convolver_config config{4, channels, channels, channels, 16};
         zdsp_fir_convolver_alloc(a, &p, &config);
       },
       "fir convolver: channels (65 in, 65 out) error"},
      {"fir convolver, one input",
       [](zdsp_allocator* a, int channels) {
         zdsp_fir_convolver* p = nullptr;
         // A single input is no way around the limit, because the output count is checked as well.
         zdsp_fir_convolver_config config{4, 1, channels, channels, 16};
         zdsp_fir_convolver_alloc(a, &p, &config);
       },
       "fir convolver: channels (1 in, 65 out) error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the stored error first, so that the text compared below comes from this case.
    zdsp_test::takeLastError();
    Heap at_limit;
    c.alloc(at_limit.get(), ZDSP_MAX_CHANNELS);
    EXPECT_TRUE(at_limit.good()) << zdsp_test::takeLastError();
    // A fresh heap, so the result depends on this allocation alone.
    Heap beyond;
    c.alloc(beyond.get(), ZDSP_MAX_CHANNELS + 1);
    EXPECT_FALSE(beyond.good());
    EXPECT_EQ(zdsp_test::takeLastError(), c.error);
  }
}

TEST(MatrixFamily, ProcessingDoesNotAllocate) {
  Heap heap;
  zdsp_gain_processor* gain = nullptr;
  zdsp_gain_processor_alloc(heap.get(), &gain, 4);
  ASSERT_EQ(zdsp_gain_processor_init(gain, 4, 64), 0);
  zdsp_unit_processor* unit = nullptr;
  zdsp_unit_processor_alloc(heap.get(), &unit, 1);
  // The buffers are built before counting starts because their vectors allocate.
  Channels in(4, 128, 0.5f), out(4, 128);
  // Starts a 64-frame ramp, so the counted calls cover ramping as well as steady gain.
  zdsp_gain_processor_set_gain(gain, 1, 0.1f);
  size_t count = testsupport::countAllocations([&] {
    for (int i = 0; i < 4; ++i) {
      zdsp_test::process(gain, in, out, 128);
      zdsp_test::process(unit, in, out, 128);
    }
  });
  EXPECT_EQ(count, 0u);
}

}  // namespace
