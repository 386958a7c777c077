/*
 * Checks the zdsp FIR filter, decimator and interpolator against plain scalar models of the same
 * sums. The reference functions compute the expected output from the whole signal at once, while
 * run feeds the filter under test in calls of varying size, so an error in the history kept
 * between calls shows up as a mismatch. The fixtures Fir, Decimator and Interpolator first reserve
 * memory through a TwoPass build, then initialise the coefficients, then the filter that uses
 * them. The other tests cover output modes, flushing, external state and refused arguments.
 * Results are compared bit for bit except where a mode adds onto existing output.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "zdsp/zdsp.h"
#include "zdsp/zdsp_fir.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::takeLastError;
using zdsp_test::randomSignal;
using zdsp_test::TwoPass;

// Time before the first sample counts as silence, which is also how a freshly initialised filter
// starts. Only the lower end is guarded: callers pass i - k with k >= 0, so the index never passes
// the end of x.
float sample(const std::vector<float>& x, long i) { return i < 0 ? 0.0f : x[(size_t)i]; }

// The kernels accumulate the oldest sample's product first; so do the references, which makes
// any difference between the vector and scalar paths visible bit for bit.
std::vector<float> firReference(const std::vector<float>& h, const std::vector<float>& x) {
  // Signed on purpose: k has to drop below zero to end the loop, and i - k goes negative near the
  // start of the signal.
  const long n = (long)h.size();
  std::vector<float> y(x.size());
  for (long i = 0; i < (long)x.size(); ++i) {
    float acc = 0.0f;
    // With three taps and i = 1 this adds h[2] * 0, then h[1] * x[0], then h[0] * x[1]. Float
    // addition is not associative, so another order could change the last bits and break the exact
    // comparisons.
    for (long k = n - 1; k >= 0; --k) acc += h[(size_t)k] * sample(x, i - k);
    y[(size_t)i] = n == 0 ? 0.0f : acc;
  }
  return y;
}

// Filters at the full rate, then keeps outputs 0, d, 2d and so on, so the first output belongs to
// the first input of a group. 1024 samples at d = 16 leave 64.
std::vector<float> decimateReference(const std::vector<float>& h, const std::vector<float>& x, int d) {
  std::vector<float> full = firReference(h, x), y;
  for (size_t i = 0; i < x.size(); i += (size_t)d) y.push_back(full[i]);
  return y;
}

// Splits h into l interleaved phases of p taps, so the inserted zeros never have to be multiplied.
// With l = 2 and four taps, output 2m uses h[0] and h[2], and output 2m + 1 uses h[1] and h[3].
// The length of h must be a multiple of l, as leftover taps would be ignored.
std::vector<float> interpolateReference(const std::vector<float>& h, const std::vector<float>& x, int l) {
  const long p = (long)h.size() / l;
  std::vector<float> y(x.size() * (size_t)l, 0.0f);
  for (long m = 0; m < (long)x.size(); ++m)
    for (long j = 0; j < l; ++j) {
      float acc = 0.0f;
      for (long q = p - 1; q >= 0; --q) acc += h[(size_t)(q * l + j)] * sample(x, m - q);
      y[(size_t)(m * l + j)] = acc;
    }
  return y;
}

// Feeds x through the filter in calls of the given sizes (cycled), outputs `ratio` samples per
// input sample (a decimator passes a negative ratio: one output per -ratio inputs).
std::vector<float> run(zdsp_filter* f, const std::vector<float>& x, const std::vector<int>& calls, int ratio,
                       int mode = ZDSP_MODE_WRITE, size_t* allocations = nullptr) {
  // For a decimator the signal length and the call sizes have to be multiples of -ratio; the
  // divisions here and in the loop would otherwise drop a remainder.
  size_t out_len = ratio > 0 ? x.size() * (size_t)ratio : x.size() / (size_t)(-ratio);
  std::vector<float> y(out_len, 0.0f);
  size_t in = 0, out = 0, c = 0, allocs = 0;
  zdsp_context ctx;
  zdsp_context_init(&ctx);
  while (in < x.size()) {
    // The last call is cut to what is left. With 700 samples and calls of 13, 5 and 40, twelve
    // rounds use 696 and the final call gets 4.
    int frames = std::min<int>(calls[c++ % calls.size()], (int)(x.size() - in));
    // Started right before the call and stopped right after it, so the buffers this helper
    // allocates itself are not counted.
    zdsp_test::AllocationCounter counter;
    zdsp_filter_process(f, &ctx, x.data() + in, y.data() + out, frames, mode);
    allocs += counter.stop();
    in += (size_t)frames;
    out += ratio > 0 ? (size_t)frames * (size_t)ratio : (size_t)frames / (size_t)(-ratio);
  }
  if (allocations) *allocations = allocs;
  return y;
}

// Couples a filter with its coefficients and the TwoPass they were built through, which is kept as
// a member so that it lives as long as the two pointers.
struct Fir {
  TwoPass pass;
  zdsp_fir_coefficients* coefficients = nullptr;
  zdsp_fir_filter* filter = nullptr;
  Fir(const std::vector<float>& h, int block, int max_taps = -1) {
    // A negative max_taps reserves exactly as many taps as h has; a larger value would leave spare
    // room.
    const int taps = max_taps < 0 ? (int)h.size() : max_taps;
    EXPECT_TRUE(pass.build([&](zdsp_allocator* a) {
      zdsp_fir_coefficients_alloc(a, &coefficients, taps);
      // The final 0 asks for a filter that holds its own state, which is why init below accepts a
      // null state pointer. With 1 the same init is refused, as the external state test shows.
      zdsp_fir_filter_alloc(a, &filter, taps, block, 0);
    })) << pass.error();
    EXPECT_EQ(zdsp_fir_coefficients_init(coefficients, h.data(), (int)h.size()), 0);
    EXPECT_EQ(zdsp_fir_filter_init(filter, coefficients, block, nullptr), 0);
  }
  zdsp_filter* f() { return reinterpret_cast<zdsp_filter*>(filter); }
};

TEST(ZdspFirFilter, MatchesTheReferenceForTapsBlocksAndCallSizes) {
  const std::vector<int> taps = {0, 1, 3, 7, 16, 33, 128};
  const struct {
    int block;
    // Some calls are longer than the block, such as 40 for a block of 13 or 200 for 64, so the
    // filter has to split them itself. The shorter ones make it carry history across uneven
    // boundaries.
    std::vector<int> calls;
  } plans[] = {{1, {1}}, {4, {4, 1, 3}}, {13, {13, 5, 40}}, {64, {64, 17, 64, 200}}};
  const auto x = randomSignal(700, 11);
  // Zero taps is a legal length and must give silence, which firReference models explicitly.
  for (int n : taps) {
    const auto h = randomSignal((size_t)n, 100u + (unsigned)n);
    const auto expected = firReference(h, x);
    for (const auto& plan : plans) {
      Fir fir(h, plan.block);
      // Starts at a value that cannot pass, so the check for 0 proves that run really stored a
      // count.
      size_t allocations = 99;
      EXPECT_EQ(run(fir.f(), x, plan.calls, 1, ZDSP_MODE_WRITE, &allocations), expected)
          << "taps " << n << " block " << plan.block;
      EXPECT_EQ(allocations, 0u);
    }
  }
}

TEST(ZdspFirFilter, AddModeAddsAndOtherModesLeaveOutputAndState) {
  const auto h = randomSignal(9, 3), x = randomSignal(64, 4);
  const auto expected = firReference(h, x);
  Fir fir(h, 16);
  std::vector<float> out(64, 0.5f);
  zdsp_context ctx;
  zdsp_context_init(&ctx);
  std::vector<float> ignored(16, 3.0f), junk = randomSignal(16, 5);
  for (int i = 0; i < 64; i += 16) {
    // Junk goes in before each real block. Nine taps reach eight samples back, so if this mode
    // touched the history, the first outputs of the next block would be wrong.
    EXPECT_EQ(zdsp_filter_process(fir.f(), &ctx, junk.data(), ignored.data(), 16, ZDSP_MODE_NONE), 0);
    zdsp_filter_process(fir.f(), &ctx, x.data() + i, out.data() + i, 16, ZDSP_MODE_ADD);
  }
  // Compared with a small tolerance, because adding onto 0.5 inside the filter may round
  // differently from adding the finished sum here.
  for (int i = 0; i < 64; ++i) EXPECT_FLOAT_EQ(out[i], 0.5f + expected[i]) << i;
  EXPECT_EQ(ignored, std::vector<float>(16, 3.0f));
}

TEST(ZdspFirFilter, FlushRestartsFromSilence) {
  const auto h = randomSignal(20, 6), x = randomSignal(32, 7);
  Fir fir(h, 32);
  std::vector<float> first(32), second(32);
  zdsp_filter_process(fir.f(), nullptr, x.data(), first.data(), 32, ZDSP_MODE_WRITE);
  // Twenty taps look back 19 samples, so without the flush the first 19 outputs of the second pass
  // would still contain the end of the first.
  EXPECT_EQ(zdsp_filter_flush(fir.f()), 0);
  zdsp_filter_process(fir.f(), nullptr, x.data(), second.data(), 32, ZDSP_MODE_WRITE);
  EXPECT_EQ(first, second);
  EXPECT_EQ(zdsp_filter_get_id(fir.f()), ZDSP_ID_FIR_FILTER);
}

TEST(ZdspFirFilter, ExternalStateIsRequiredAndAbsentStateGivesSilence) {
  TwoPass pass;
  zdsp_fir_coefficients* c = nullptr;
  zdsp_fir_filter* filter = nullptr;
  ASSERT_TRUE(pass.build([&](zdsp_allocator* a) {
    zdsp_fir_coefficients_alloc(a, &c, 4);
    zdsp_fir_filter_alloc(a, &filter, 4, 8, 1);
  }));
  // Rounds up to a multiple of 16: 16 stays 16, and 17 becomes 32.
  auto round16 = [](uint64_t v) { return (v + 15) / 16 * 16; };
  // Coefficient record, then four taps, then the filter record, with the first two padded to 16
  // bytes. Nothing follows the filter record because the state comes from outside; a filter that
  // also reserved state would measure larger.
  const uint64_t without_state =
      round16(round16(sizeof(zdsp_fir_coefficients)) + 4 * sizeof(float)) + sizeof(zdsp_fir_filter);
  EXPECT_EQ(pass.measurer().persistent[2], without_state);
  const float taps[] = {1, 2, 3, 4};
  ASSERT_EQ(zdsp_fir_coefficients_init(c, taps, 4), 0);
  EXPECT_EQ(c->taps[0], 4.0f);  // stored last tap first
  EXPECT_EQ(zdsp_fir_filter_init(filter, c, 8, nullptr), ZDSP_ERR_ARG);
  auto* f = reinterpret_cast<zdsp_filter*>(filter);
  EXPECT_EQ(zdsp_filter_flush(f), ZDSP_ERR_BUSY);
  std::vector<float> in(8, 1.0f), out(8, 5.0f);
  // ADD is requested, yet the output drops from 5 to 0: without a state the filter clears the
  // buffer in this mode instead of leaving it as it was.
  zdsp_filter_process(f, nullptr, in.data(), out.data(), 8, ZDSP_MODE_ADD);
  EXPECT_EQ(out, std::vector<float>(8, 0.0f));

  // The state size depends on both the tap and block limits, so it is queried with the same 4 and
  // 8 the filter was allocated for.
  std::vector<float> state((size_t)zdsp_fir_filter_get_state_size(4, 8), 0.0f);
  EXPECT_EQ(zdsp_fir_filter_init(filter, c, 8, state.data()), 0);
  EXPECT_EQ(zdsp_fir_filter_init(filter, c, 9, state.data()), ZDSP_ERR_ARG);  // beyond the allocated block
  EXPECT_EQ(zdsp_fir_coefficients_init(c, taps, 5), ZDSP_ERR_ARG);            // beyond the allocated taps
}

// Cells of one input with different lengths share that input's history, each starting from the
// history as it was before the block, as the multichannel convolver runs them.
TEST(ZdspFirFilter, FiltersOfDifferentLengthsCanShareOneHistory) {
  // Both filters are allocated for the longer length although one uses only five taps, so they
  // agree on the layout of the shared history.
  const int max_taps = 16, block = 8;
  const auto short_h = randomSignal(5, 8), long_h = randomSignal(16, 9), x = randomSignal(96, 10);
  TwoPass pass;
  zdsp_fir_coefficients *cs = nullptr, *cl = nullptr;
  zdsp_fir_filter *fs = nullptr, *fl = nullptr;
  ASSERT_TRUE(pass.build([&](zdsp_allocator* a) {
    zdsp_fir_coefficients_alloc(a, &cs, max_taps);
    zdsp_fir_coefficients_alloc(a, &cl, max_taps);
    zdsp_fir_filter_alloc(a, &fs, max_taps, block, 1);
    zdsp_fir_filter_alloc(a, &fl, max_taps, block, 1);
  }));
  std::vector<float> history((size_t)zdsp_fir_filter_get_state_size(max_taps, block), 0.0f);
  ASSERT_EQ(zdsp_fir_coefficients_init(cs, short_h.data(), 5), 0);
  ASSERT_EQ(zdsp_fir_coefficients_init(cl, long_h.data(), 16), 0);
  ASSERT_EQ(zdsp_fir_filter_init(fs, cs, block, history.data()), 0);
  ASSERT_EQ(zdsp_fir_filter_init(fl, cl, block, history.data()), 0);
  std::vector<float> ys(96), yl(96);
  for (int i = 0, b = 0; i < 96; i += block, ++b) {
    // Alternate which filter runs last, i.e. which one leaves the history behind.
    zdsp_filter* first = reinterpret_cast<zdsp_filter*>(b % 2 ? fs : fl);
    zdsp_filter* second = reinterpret_cast<zdsp_filter*>(b % 2 ? fl : fs);
    float* out_first = (b % 2 ? ys : yl).data() + i;
    float* out_second = (b % 2 ? yl : ys).data() + i;
    // The first filter appends the block to the history as it runs. Putting the copy back lets the
    // second start from the same past; otherwise it would see this block twice. Assigning a vector
    // of equal size reuses its storage, so the pointer both filters got at init still applies.
    const std::vector<float> saved = history;
    zdsp_filter_process(first, nullptr, x.data() + i, out_first, block, ZDSP_MODE_WRITE);
    history = saved;
    zdsp_filter_process(second, nullptr, x.data() + i, out_second, block, ZDSP_MODE_WRITE);
  }
  // The long filter needs 15 past samples and the short one only 4. An exact match for both shows
  // that the short filter, when it runs last, still leaves enough history for the long one.
  EXPECT_EQ(ys, firReference(short_h, x));
  EXPECT_EQ(yl, firReference(long_h, x));
}

// Same build order as Fir, but the factor is given twice: to the filter's allocation and to the
// coefficients' init. Both must agree.
struct Decimator {
  TwoPass pass;
  zdsp_fir_decimate_coefficients* coefficients = nullptr;
  zdsp_fir_decimator* decimator = nullptr;
  Decimator(const std::vector<float>& h, int factor, int block) {
    EXPECT_TRUE(pass.build([&](zdsp_allocator* a) {
      zdsp_fir_decimate_coefficients_alloc(a, &coefficients, (int)h.size());
      zdsp_fir_decimate_alloc(a, &decimator, (int)h.size(), factor, block);
    })) << pass.error();
    EXPECT_EQ(zdsp_fir_decimate_coefficients_init(coefficients, h.data(), (int)h.size(), factor), 0);
    EXPECT_EQ(zdsp_fir_decimate_init(decimator, coefficients, block), 0);
  }
  zdsp_filter* f() { return reinterpret_cast<zdsp_filter*>(decimator); }
};

TEST(ZdspFirDecimator, MatchesTheReferenceForTapsFactorsAndBlocks) {
  const auto x = randomSignal(1024, 12);
  // Up to the built-in chains' 304 taps at a factor of 16, and a window too long to take apart on
  // the stack (1500 taps).
  for (int factor : {1, 2, 4, 8, 16}) {
    for (int n : {1, 2, 7, 31, 64, 304, 1500}) {
      const auto h = randomSignal((size_t)n, 200u + (unsigned)n);
      const auto expected = decimateReference(h, x, factor);
      for (int block : {8, 64, 256}) {
        // Allocation refuses a block that is not a multiple of the factor, which here only skips
        // block 8 with factor 16.
        if (block % factor) continue;
        Decimator d(h, factor, block);
        // Calls shorter than, equal to and longer than the block.
        const std::vector<int> calls = {factor, block, 3 * block, 2 * factor};
        size_t allocations = 99;
        // The negated factor tells run to expect one output for that many inputs.
        EXPECT_EQ(run(d.f(), x, calls, -factor, ZDSP_MODE_WRITE, &allocations), expected)
            << "factor " << factor << " taps " << n << " block " << block;
        EXPECT_EQ(allocations, 0u);
      }
    }
  }
}

TEST(ZdspFirDecimator, SingleTapKeepsEveryFactorthSample) {
  Decimator d({1.0f}, 2, 8);
  std::vector<float> x = {0, 1, 2, 3, 4, 5, 6, 7}, y(4);
  // Outputs come from inputs 0, 2, 4 and 6, the first of each pair, which fixes the phase that
  // decimateReference also assumes.
  zdsp_filter_process(d.f(), nullptr, x.data(), y.data(), 8, ZDSP_MODE_WRITE);
  EXPECT_EQ(y, (std::vector<float>{0, 2, 4, 6}));
  EXPECT_EQ(zdsp_filter_get_id(d.f()), ZDSP_ID_FIR_DECIMATOR);
}

TEST(ZdspFirDecimator, FrameCountNotAMultipleOfTheFactorEscapesWithCode3) {
  Decimator d(randomSignal(5, 13), 4, 16);
  std::vector<float> x(16, 1.0f), y(4, 0.0f);
  // The result is dropped; the call is there so that an earlier message cannot satisfy the check
  // further down.
  takeLastError();
  zdsp_context ctx;
  // Returns 0 when the jump point is set. The failing call then jumps back here with its error
  // code, so the branch below is not entered a second time.
  int status = ZDSP_CONTEXT_SETJMP(&ctx);
  if (status == 0) {
    // Six frames at a factor of 4 leave a remainder of 2. Reaching the next line means the call
    // returned normally, which fails the test.
    zdsp_filter_process(d.f(), &ctx, x.data(), y.data(), 6, ZDSP_MODE_WRITE);
    ADD_FAILURE() << "no escape";
  }
  EXPECT_EQ(status, ZDSP_ERR_ARG);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(takeLastError().rfind("zdsp_fir_decimate.c:", 0), 0u);
  EXPECT_EQ(y, std::vector<float>(4, 0.0f));
}

TEST(ZdspFirDecimator, AddModeAddsAndNoOutputModeKeepsTheState) {
  const auto h = randomSignal(12, 14), x = randomSignal(64, 15);
  const auto expected = decimateReference(h, x, 2);
  Decimator d(h, 2, 16);
  std::vector<float> y(32, 1.0f), junk = randomSignal(16, 16), ignored(8, 2.0f);
  for (int i = 0; i < 64; i += 16) {
    zdsp_filter_process(d.f(), nullptr, junk.data(), ignored.data(), 16, ZDSP_MODE_NONE);
    // Sixteen inputs give eight outputs, hence the write position i / 2.
    zdsp_filter_process(d.f(), nullptr, x.data() + i, y.data() + i / 2, 16, ZDSP_MODE_ADD);
  }
  for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(y[i], 1.0f + expected[i]) << i;
  EXPECT_EQ(ignored, std::vector<float>(8, 2.0f));
}

TEST(ZdspFirDecimator, MisalignedBlockOrFactorFailsAllocation) {
  // Each case trips one check: 6 is not a multiple of 4, while 6 is a multiple of 3, so only the
  // power-of-two rule can reject that factor.
  const struct {
    int factor;
    int block;
    const char* error;
  } cases[] = {{4, 6, "Decimate: Block size not aligned"},
               {3, 6, "Decimate: factor 3 not a power of 2"},
               {0, 8, "Decimate: factor 0 not a power of 2"}};
  for (const auto& c : cases) {
    TwoPass pass;
    zdsp_fir_decimator* d = nullptr;
    EXPECT_FALSE(pass.build([&](zdsp_allocator* a) { zdsp_fir_decimate_alloc(a, &d, 8, c.factor, c.block); }));
    EXPECT_EQ(pass.error(), c.error);
    EXPECT_EQ(d, nullptr);
  }
}

// Follows the pattern of Decimator, with the added rule that the number of taps must be a multiple
// of the factor.
struct Interpolator {
  TwoPass pass;
  zdsp_fir_interpolate_coefficients* coefficients = nullptr;
  zdsp_fir_interpolator* interpolator = nullptr;
  Interpolator(const std::vector<float>& h, int factor, int block) {
    EXPECT_TRUE(pass.build([&](zdsp_allocator* a) {
      zdsp_fir_interpolate_coefficients_alloc(a, &coefficients, (int)h.size());
      zdsp_fir_interpolate_alloc(a, &interpolator, (int)h.size(), factor, block);
    })) << pass.error();
    EXPECT_EQ(zdsp_fir_interpolate_coefficients_init(coefficients, h.data(), (int)h.size(), factor), 0);
    EXPECT_EQ(zdsp_fir_interpolate_init(interpolator, coefficients, block), 0);
  }
  zdsp_filter* f() { return reinterpret_cast<zdsp_filter*>(interpolator); }
};

TEST(ZdspFirInterpolator, MatchesZeroInsertionFollowedByTheFir) {
  const auto x = randomSignal(300, 17);
  for (int factor : {1, 2, 3, 4}) {
    // p is the number of taps per phase, so h has p * factor taps and always divides evenly.
    // Unlike the decimator, the interpolator accepts a factor of 3.
    for (int p : {1, 2, 5, 16, 19}) {
      const auto h = randomSignal((size_t)(p * factor), 300u + (unsigned)(p * factor));
      const auto expected = interpolateReference(h, x, factor);
      for (int block : {1, 7, 64}) {
        Interpolator it(h, factor, block);
        const std::vector<int> calls = {block, 1, 2 * block + 3};
        size_t allocations = 99;
        EXPECT_EQ(run(it.f(), x, calls, factor, ZDSP_MODE_WRITE, &allocations), expected)
            << "factor " << factor << " P " << p << " block " << block;
        EXPECT_EQ(allocations, 0u);
      }
    }
  }
}

TEST(ZdspFirInterpolator, TwoTapsRepeatOrInsertZeros) {
  std::vector<float> x = {1, 2, 3}, y(6);
  // With a factor of 2 and two taps, each phase has a single tap: the first scales the even
  // outputs, the second the odd ones. Taps {1, 1} repeat the input and {1, 0} leave zeros in
  // between.
  Interpolator repeat({1.0f, 1.0f}, 2, 4);
  zdsp_filter_process(repeat.f(), nullptr, x.data(), y.data(), 3, ZDSP_MODE_WRITE);
  EXPECT_EQ(y, (std::vector<float>{1, 1, 2, 2, 3, 3}));
  Interpolator zeros({1.0f, 0.0f}, 2, 4);
  zdsp_filter_process(zeros.f(), nullptr, x.data(), y.data(), 3, ZDSP_MODE_WRITE);
  EXPECT_EQ(y, (std::vector<float>{1, 0, 2, 0, 3, 0}));
  EXPECT_EQ(zdsp_filter_get_id(zeros.f()), ZDSP_ID_FIR_INTERPOLATOR);

  // Mode 1 adds; mode 2 touches neither output nor state.
  std::vector<float> junk = {9, 9, 9}, kept(6, 4.0f), added(6, 1.0f);
  zdsp_filter_process(repeat.f(), nullptr, junk.data(), kept.data(), 3, ZDSP_MODE_NONE);
  EXPECT_EQ(kept, std::vector<float>(6, 4.0f));
  zdsp_filter_process(repeat.f(), nullptr, x.data(), added.data(), 3, ZDSP_MODE_ADD);
  EXPECT_EQ(added, (std::vector<float>{2, 2, 3, 3, 4, 4}));
}

TEST(ZdspFirInterpolator, TapCountNotAMultipleOfTheFactorIsRefused) {
  TwoPass pass;
  zdsp_fir_interpolator* it = nullptr;
  // Ten taps cannot be split into four equal phases; 10 leaves a remainder of 2.
  EXPECT_FALSE(pass.build([&](zdsp_allocator* a) { zdsp_fir_interpolate_alloc(a, &it, 10, 4, 8); }));
  EXPECT_EQ(pass.error(), "Interpolate: Num taps not a multiple of factor");
  EXPECT_EQ(it, nullptr);

  TwoPass ok;
  zdsp_fir_interpolate_coefficients* c = nullptr;
  // Room for 12 taps, so the ten offered below would fit and only the uneven split is left to
  // refuse. The record must then still report no taps.
  ASSERT_TRUE(ok.build([&](zdsp_allocator* a) { zdsp_fir_interpolate_coefficients_alloc(a, &c, 12); }));
  const auto h = randomSignal(10, 18);
  EXPECT_EQ(zdsp_fir_interpolate_coefficients_init(c, h.data(), 10, 4), ZDSP_ERR_CAPACITY);
  EXPECT_EQ(c->num_taps, 0);
}

}  // namespace
