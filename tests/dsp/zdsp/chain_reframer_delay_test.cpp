/*
 * Tests the zdsp parts that combine or delay other processing: a chain that runs processors in
 * sequence, a reframer that feeds an inner processor whole blocks however the caller splits the
 * signal, and a delay line with gain. Fake summing processors turn the route through a chain into
 * numbers that can be worked out by hand. Objects are laid out through an allocator, initialised
 * and then driven in write, add or none mode. The last tests cover how composites add up their
 * settling lengths and that processing makes no allocations.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "processor_test_util.h"
#include "zdsp/zdsp_chain_processor.h"
#include "zdsp/zdsp_delay_line.h"
#include "zdsp/zdsp_fir_convolver.h"
#include "zdsp/zdsp_reframer_processor.h"
#include "zdsp/zdsp_unit_processor.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::Channels;
using zdsp_test::Heap;

// A processor that writes, per output o, the sum of its inputs plus o; latency configurable.
struct SumProcessor {
  // Has to stay the first member, because a SumProcessor pointer is cast to zdsp_processor and the
  // ops table is then read from the start of the object.
  const zdsp_processor_ops* ops;
  int latency;
  int calls;
  int last_frames;
};
int sumId(zdsp_processor*) { return 77; }
int sumLatency(zdsp_processor* p) { return reinterpret_cast<SumProcessor*>(p)->latency; }
int sumFlush(zdsp_processor*) { return 0; }
// Computes each sample in full before storing it, and stores nothing in modes other than write and
// add. Adding o makes the outputs differ, so swapped channels would show up in the result.
int sumProcess(zdsp_processor* p, zdsp_context*, float* const* in, int nin, float* const* out, int nout, int frames,
               int mode) {
  auto* s = reinterpret_cast<SumProcessor*>(p);
  s->calls++;
  s->last_frames = frames;
  for (int o = 0; o < nout; ++o) {
    for (int f = 0; f < frames; ++f) {
      float v = static_cast<float>(o);
      for (int i = 0; i < nin; ++i) v += in[i][f];
      if (mode == ZDSP_MODE_WRITE) out[o][f] = v;
      if (mode == ZDSP_MODE_ADD) out[o][f] += v;
    }
  }
  return 0;
}
const zdsp_processor_ops kSumOps = {sumId, sumLatency, sumFlush, sumProcess, nullptr};

struct ChainLayout {
  // An entry's outputs must equal the next entry's inputs for the chain to accept the list.
  std::vector<std::pair<int, int>> members;  // (inputs, outputs)
  // Chains keep pointers to the elements, so the vector must not grow or move while a chain is in
  // use.
  std::vector<SumProcessor>* storage;
};

// Called by the chain during allocation to ask for the member at each index. Returning without
// setting *p marks the end of the list, so the chain learns its length from the callback alone.
void chainElement(zdsp_allocator* a, zdsp_processor** p, void* user, int index, int* in, int* out) {
  auto* layout = static_cast<ChainLayout*>(user);
  if (index >= static_cast<int>(layout->members.size())) return;
  // the members live in the test; a request shows the chain's scratch is shared with them
  zdsp_alloc_scratch(a, 16, sizeof(float));
  *p = reinterpret_cast<zdsp_processor*>(&(*layout->storage)[index]);
  *in = layout->members[index].first;
  *out = layout->members[index].second;
}

// With no members the inputs go straight to the outputs in write mode, while add mode leaves the
// outputs as they were: 1 stays 1 rather than becoming 4. Since nothing converts channels, the
// input and output counts must match, and 2 into 3 is refused.
TEST(ChainProcessor, WithoutMembersCopiesInModeZeroAndLeavesOutputsInModeOne) {
  Heap heap;
  std::vector<SumProcessor> storage;
  ChainLayout layout{{}, &storage};
  zdsp_chain_processor* chain = nullptr;
  zdsp_chain_processor_alloc(heap.get(), &chain, 2, 2, 4, chainElement, &layout);
  ASSERT_TRUE(heap.good());
  ASSERT_EQ(zdsp_chain_processor_init(chain, 2, 2, 4), 0);
  EXPECT_EQ(zdsp_chain_processor_get_num_processors(chain), 0);
  Channels in(2, 4, 3.0f), out(2, 4, 1.0f);
  ASSERT_EQ(zdsp_test::process(chain, in, out, 4, ZDSP_MODE_ADD), 0);
  EXPECT_EQ(out[1][2], 1.0f);
  ASSERT_EQ(zdsp_test::process(chain, in, out, 4, ZDSP_MODE_WRITE), 0);
  EXPECT_EQ(out[1][2], 3.0f);
  Channels three(3, 4);
  EXPECT_EQ(zdsp_test::process(chain, in, three, 4), ZDSP_ERR_ARG);
}

TEST(ChainProcessor, RunsMembersInOrderThroughAlternatingBuffers) {
  // The vector gets its final size here, before the chain takes addresses of its elements.
  std::vector<SumProcessor> storage(3, SumProcessor{&kSumOps, 0, 0, 0});
  storage[0].latency = 5;
  storage[2].latency = 7;
  ChainLayout layout{{{2, 4}, {4, 4}, {4, 2}}, &storage};
  // Runs the allocation code through the measurer as well as for real, which lets the test look at
  // the measured scratch size.
  zdsp_test::TwoPass pass;
  zdsp_chain_processor* chain = nullptr;
  ASSERT_TRUE(pass.build([&](zdsp_allocator* a) {
    zdsp_chain_processor_alloc(a, &chain, 2, 4, 4, chainElement, &layout);
  })) << pass.error();
  ASSERT_EQ(zdsp_chain_processor_init(chain, 2, 4, 4), 0);
  // capacity 4: two sets of four block buffers; the members' scratch overlays each other
  EXPECT_EQ(zdsp_mem_measurer_size(&pass.measurer(), 1, 2), 8u * 16 + 64);
  // Of the scratch size above, 8 * 16 is eight buffers of 4 frames at 4 bytes a float, and 64 is
  // the 16 floats one member asks for, counted once although three members ask.
  EXPECT_EQ(zdsp_chain_processor_get_num_processors(chain), 3);
  EXPECT_EQ(zdsp_chain_processor_get_processor(chain, 1), reinterpret_cast<zdsp_processor*>(&storage[1]));
  EXPECT_EQ(zdsp_chain_processor_get_processor(chain, 3), nullptr);
  // The chain's latency is the sum over its members: 5 + 0 + 7.
  EXPECT_EQ(chain->ops->get_latency(reinterpret_cast<zdsp_processor*>(chain)), 12);

  // The outputs start at 100 so that add mode shows: only the last member may add to them, while
  // the members before it must overwrite their buffers.
  Channels in(2, 4), out(2, 4, 100.0f);
  in.channel(0).assign(4, 1.0f);
  in.channel(1).assign(4, 2.0f);
  ASSERT_EQ(zdsp_test::process(chain, in, out, 4, ZDSP_MODE_ADD), 0);
  // member 0: outputs 3,4,5,6; member 1: each 18 + o = 18,19,20,21; member 2: 78 + o
  EXPECT_EQ(out[0][0], 100.0f + 78.0f);
  EXPECT_EQ(out[1][3], 100.0f + 79.0f);
  Channels wrong(3, 4);
  EXPECT_EQ(zdsp_test::process(chain, wrong, out, 4), ZDSP_ERR_ARG);  // member 0 takes 2 inputs
  EXPECT_EQ(zdsp_test::process(chain, in, wrong, 4), ZDSP_ERR_ARG);   // the last member writes 2
}

// Allocation checks every member as the callback reports it and names the index of the first one
// that fails. The sizes 4 and 2 passed to alloc give a limit of 4 channels on both sides, which is
// why 2 to 4 is accepted as a first member while 5 is refused. An input count of 0 is reported as
// an input error and not as a mismatch with the 2 outputs before it.
TEST(ChainProcessor, AllocRefusesMembersThatDoNotFit) {
  struct Case {
    std::vector<std::pair<int, int>> members;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{2, 4}, {2, 2}}, "chain: #in != #out, index = 1"},
      {{{2, 2}, {0, 2}}, "chain: #in error, index = 1"},
      {{{5, 2}}, "chain: #in error, index = 0"},
      {{{2, 4}, {4, 5}}, "chain: #out error, index = 1"},
  };
  for (const auto& c : cases) {
    zdsp_test::takeLastError();  // the first-error text is process-wide
    // One element per member, so each index the callback accepts has a processor behind it.
    std::vector<SumProcessor> storage(c.members.size(), SumProcessor{&kSumOps, 0, 0, 0});
    ChainLayout layout{c.members, &storage};
    zdsp_test::TwoPass pass;
    zdsp_chain_processor* chain = nullptr;
    EXPECT_FALSE(
        pass.build([&](zdsp_allocator* a) { zdsp_chain_processor_alloc(a, &chain, 4, 2, 4, chainElement, &layout); }));
    EXPECT_EQ(pass.error(), c.error);
    // A failed allocation must not hand out a half-built chain.
    EXPECT_EQ(chain, nullptr);
  }
}

class ReframerTest : public ::testing::Test {
 protected:
  // The inner processor has to exist before the reframer's init, which receives the pointer to it.
  void SetUp() override {
    zdsp_unit_processor_alloc(heap.get(), &inner, 1);
    zdsp_reframer_processor_alloc(heap.get(), &reframer, 2, 2, 256);
    ASSERT_TRUE(heap.good());
    ASSERT_EQ(zdsp_reframer_processor_init(reframer, 2, 2, 256, reinterpret_cast<zdsp_processor*>(inner)), 0);
  }
  // Owns the memory of both processors, so they stay valid until the fixture is destroyed.
  Heap heap;
  zdsp_unit_processor* inner = nullptr;
  zdsp_reframer_processor* reframer = nullptr;
};

// The reframer collects 256 samples before the inner processor can run, so the output is the input
// shifted by 256 with zeros in front, sample for sample.
TEST_F(ReframerTest, OutputComesOneBlockLaterWhateverTheSplitOfTheCalls) {
  EXPECT_EQ(reframer->ops->get_latency(reinterpret_cast<zdsp_processor*>(reframer)), 256);
  const int total = 1000;
  auto signal = zdsp_test::randomSignal(total, 3);
  std::vector<float> result;
  // The lengths add up to 1000 and include a single sample, exactly one block and 300, which is
  // more than a block, so block borders fall at many places inside the calls.
  const std::vector<int> splits = {100, 37, 256, 1, 300, 200, 106};
  int done = 0;
  for (int n : splits) {
    // The outputs start at 9, so a sample the reframer failed to write would not pass for silence.
    Channels in(2, n), out(2, n, 9.0f);
    std::copy(signal.begin() + done, signal.begin() + done + n, in[0]);
    ASSERT_EQ(zdsp_test::process(reframer, in, out, n), 0);
    result.insert(result.end(), out.channel(0).begin(), out.channel(0).end());
    done += n;
  }
  ASSERT_EQ(done, total);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(result[i], 0.0f) << i;
  for (int i = 256; i < total; ++i) ASSERT_EQ(result[i], signal[i - 256]) << i;
}

// The mode governs the inner processor as well as the caller's outputs. In mode 2 the input is
// still taken, but the block that should come out next stays zero.
TEST_F(ReframerTest, ModeTwoAndNullChannelsLeaveTheCallersOutputsAlone) {
  Channels in(2, 256, 1.0f), out(2, 256, 5.0f);
  ASSERT_EQ(zdsp_test::process(reframer, in, out, 256, ZDSP_MODE_NONE), 0);
  EXPECT_EQ(out[0][0], 5.0f);
  // A null output channel is skipped while its neighbour is still written.
  float* outputs[2] = {nullptr, out[1]};
  ASSERT_EQ(zdsp_test::process(reinterpret_cast<zdsp_processor*>(reframer), in.ptrs(), 2, outputs, 2, 256), 0);
  EXPECT_EQ(out[1][0], 0.0f);  // the inner processor got no output in mode 2
  // the block of ones taken during this call comes out next; mode 1 adds it
  out.fill(5.0f);
  ASSERT_EQ(zdsp_test::process(reframer, in, out, 256, ZDSP_MODE_ADD), 0);
  EXPECT_EQ(out[0][10], 6.0f);
  // Each call adds one block of ones, so 6 becomes 7. If the inner processor added to its own last
  // result instead of replacing it, this block would hold 2 and the sum would be 8.
  ASSERT_EQ(zdsp_test::process(reframer, in, out, 256, ZDSP_MODE_ADD), 0);
  EXPECT_EQ(out[0][10], 7.0f);  // the inner results do not pile up
}

class DelayLineTest : public ::testing::Test {
 protected:
  // Allocates and initialises with the same limits, as init checks the delay against the buffer
  // laid out by alloc. The line belongs to the fixture's heap, so tests do not free it.
  zdsp_delay_line* make(int max_delay, int block) {
    zdsp_delay_line* line = nullptr;
    zdsp_delay_line_alloc(heap.get(), &line, max_delay, block);
    EXPECT_TRUE(heap.good());
    EXPECT_EQ(zdsp_delay_line_init(line, max_delay, block), 0);
    return line;
  }
  // The process and flush helpers take the generic filter type, hence the cast.
  static zdsp_filter* f(zdsp_delay_line* line) { return reinterpret_cast<zdsp_filter*>(line); }
  Heap heap;
};

// The delay must hold across call borders and also when source and destination are the same
// buffer, where input has to be saved before output overwrites it.
TEST_F(DelayLineTest, DelaysByTheSetAmountAcrossCallsAndInPlace) {
  struct Case {
    int delay;
    int frames;
    bool in_place;
  };
  // The cases cover no delay, delays below and above the 64-frame block, the largest delay the
  // line allows, calls shorter than a block (17) and calls longer than one (100).
  const std::vector<Case> cases = {{0, 64, false},  {1, 64, false}, {37, 64, false}, {100, 64, false},
                                   {100, 64, true}, {5, 64, true},  {64, 17, false}, {99, 100, true}};
  for (const auto& c : cases) {
    zdsp_delay_line* line = make(100, 64);
    ASSERT_EQ(zdsp_delay_line_set_delay(line, c.delay), 0);
    ASSERT_EQ(zdsp_delay_line_set_gain(line, 0.5f), 0);
    auto signal = zdsp_test::randomSignal(640, 7);
    std::vector<float> result;
    // Only whole calls are run: 17 frames fit 37 times into 640 samples, so that case compares 629
    // samples.
    for (size_t pos = 0; pos + c.frames <= signal.size(); pos += c.frames) {
      // A fresh copy per call keeps the reference signal intact when the filter writes in place.
      std::vector<float> in(signal.begin() + pos, signal.begin() + pos + c.frames);
      std::vector<float> out(c.frames, 3.0f);
      float* dst = c.in_place ? in.data() : out.data();
      ASSERT_EQ(zdsp_test::filterProcess(f(line), in.data(), dst, c.frames), 0);
      result.insert(result.end(), dst, dst + c.frames);
    }
    for (size_t i = 0; i < result.size(); ++i) {
      // With delay 37, result 37 is signal 0 times 0.5. Halving is exact in floats at ordinary
      // sizes, so the comparison needs no tolerance.
      float expected = i < static_cast<size_t>(c.delay) ? 0.0f : signal[i - c.delay] * 0.5f;
      ASSERT_EQ(result[i], expected) << "delay " << c.delay << " frames " << c.frames << " at " << i;
    }
  }
}

// A maximum delay of 0 leaves only the gain: in add mode 1 + 1.5 * 2 gives 4, and in write mode
// the same input gives 3. Any delay above 0 is refused.
TEST_F(DelayLineTest, WithoutBufferIsAGainStage) {
  zdsp_delay_line* line = make(0, 64);
  EXPECT_EQ(zdsp_delay_line_get_max_delay(line), 0);
  EXPECT_EQ(zdsp_delay_line_set_delay(line, 1), ZDSP_ERR_ARG);
  zdsp_delay_line_set_gain(line, 2.0f);
  std::vector<float> in(8, 1.5f), out(8, 1.0f);
  ASSERT_EQ(zdsp_test::filterProcess(f(line), in.data(), out.data(), 8, ZDSP_MODE_ADD), 0);
  EXPECT_EQ(out[7], 4.0f);
  ASSERT_EQ(zdsp_test::filterProcess(f(line), in.data(), out.data(), 8, ZDSP_MODE_WRITE), 0);
  EXPECT_EQ(out[7], 3.0f);
}

TEST_F(DelayLineTest, SettersCheckTheirLimits) {
  zdsp_delay_line* line = make(50, 16);
  int delay = -1;
  float gain = 0;
  // The maximum itself is a legal delay, so the range is 0 to 50 inclusive, and the refused values
  // after it must leave 50 in place.
  EXPECT_EQ(zdsp_delay_line_set_delay(line, 50), 0);
  EXPECT_EQ(zdsp_delay_line_set_delay(line, 51), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_delay_line_set_delay(line, -1), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_delay_line_get_delay(line, &delay), 0);
  EXPECT_EQ(delay, 50);
  EXPECT_EQ(zdsp_delay_line_get_delay(nullptr, &delay), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_delay_line_get_delay(line, nullptr), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_delay_line_get_gain(line, &gain), 0);
  // Gain starts at 1 when no setter has been called.
  EXPECT_EQ(gain, 1.0f);
  EXPECT_EQ(zdsp_delay_line_get_gain(line, nullptr), 3);
  EXPECT_EQ(zdsp_delay_line_init(nullptr, 5, 16), ZDSP_ERR_ARG);
  // a longer line than the buffer laid out at alloc is refused
  EXPECT_EQ(zdsp_delay_line_init(line, 500, 16), ZDSP_ERR_ARG);
}

// A null destination stores the block without output, and a null source outputs without storing.
// Reading does not move the write position: the second read still refers to the same block, now 3
// samples later, so its first three values come from the zeros before it.
TEST_F(DelayLineTest, NullSourceReadsBackTheLastBlockDelayed) {
  zdsp_delay_line* line = make(32, 8);
  std::vector<float> block = {1, 2, 3, 4, 5, 6, 7, 8}, out(8, 0.0f);
  zdsp_delay_line_set_delay(line, 0);
  ASSERT_EQ(zdsp_test::filterProcess(f(line), block.data(), nullptr, 8), 0);
  ASSERT_EQ(zdsp_test::filterProcess(f(line), nullptr, out.data(), 8), 0);
  EXPECT_EQ(out, block);
  zdsp_delay_line_set_delay(line, 3);
  ASSERT_EQ(zdsp_test::filterProcess(f(line), nullptr, out.data(), 8), 0);
  std::vector<float> expected = {0, 0, 0, 1, 2, 3, 4, 5};
  EXPECT_EQ(out, expected);
}

TEST_F(DelayLineTest, FlushClearsOnlyAfterProcessing) {
  zdsp_delay_line* line = make(16, 8);
  zdsp_delay_line_set_delay(line, 4);
  // a flush right after init must not touch the buffer
  line->buffer[0] = 42.0f;
  EXPECT_EQ(zdsp_filter_flush(f(line)), 0);
  EXPECT_EQ(line->buffer[0], 42.0f);
  std::vector<float> in(8, 1.0f), out(8);
  // This call puts ones into the history, so the next flush has something to clear.
  zdsp_test::filterProcess(f(line), in.data(), out.data(), 8);
  EXPECT_EQ(zdsp_filter_flush(f(line)), 0);
  EXPECT_EQ(line->buffer[3], 0.0f);
  EXPECT_EQ(line->write_position, 0);
  zdsp_test::filterProcess(f(line), in.data(), out.data(), 8);
  // With delay 4, the first four outputs come from before the flush. They would be 1 if the old
  // history had survived.
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_EQ(out[4], 1.0f);
}

// How long a composite needs from a flush to settled output: the members of a chain one after
// the other, a reframer one block ahead of its inner processor.
TEST(Structural, CompositesReportTheResponseLengthOfTheirMembers) {
  Heap heap;
  // Builds a loaded convolver and checks that it reports length 0 before any taps are there. The
  // taps are passed with load_cell and take effect through load_commit, so the order of the two
  // matters.
  auto fir = [&](int taps) {
    zdsp_fir_convolver_config config{taps, 1, 1, 1, 32};
    zdsp_fir_convolver* conv = nullptr;
    zdsp_fir_convolver_alloc(heap.get(), &conv, &config);
    EXPECT_EQ(zdsp_fir_convolver_init(conv, &config), 0);
    auto* p = reinterpret_cast<zdsp_processor*>(conv);
    EXPECT_EQ(zdsp_processor_get_response_length(p), 0);  // nothing loaded
    std::vector<float> h(taps, 0.5f);
    EXPECT_EQ(conv->loader->load_cell(p, 0, 0, h.data(), taps), 0);
    EXPECT_EQ(conv->loader->load_commit(p), 0);
    return p;
  };
  zdsp_processor* members[2] = {fir(100), fir(50)};
  // A filter of 100 taps still reacts to a sample 99 samples later, so it settles after taps - 1.
  EXPECT_EQ(zdsp_processor_get_settling(members[0]), 99);
  // The callback below captures nothing, as it is passed as a plain function pointer, so the
  // members reach it through the user pointer.
  struct Two {
    zdsp_processor** members;
  } two{members};
  zdsp_chain_processor* chain = nullptr;
  zdsp_chain_processor_alloc(
      heap.get(), &chain, 1, 1, 32,
      [](zdsp_allocator*, zdsp_processor** p, void* user, int index, int* in, int* out) {
        // From index 2 on *p stays unset, which ends the chain even though the channel counts are
        // still filled in.
        if (index < 2) *p = static_cast<Two*>(user)->members[index];
        *in = *out = 1;
      },
      &two);
  ASSERT_TRUE(heap.good());
  auto* c = reinterpret_cast<zdsp_processor*>(chain);
  EXPECT_EQ(zdsp_processor_get_settling(c), 99 + 49);

  zdsp_reframer_processor* reframer = nullptr;
  zdsp_reframer_processor_alloc(heap.get(), &reframer, 1, 1, 32);
  ASSERT_EQ(zdsp_reframer_processor_init(reframer, 1, 1, 32, c), 0);
  // The reframer adds its block of 32 to the chain's 148, giving 180.
  EXPECT_EQ(zdsp_processor_get_settling(reinterpret_cast<zdsp_processor*>(reframer)), 32 + 99 + 49);

  zdsp_unit_processor* unit = nullptr;
  zdsp_unit_processor_alloc(heap.get(), &unit, 1);
  EXPECT_EQ(zdsp_processor_get_settling(reinterpret_cast<zdsp_processor*>(unit)), 0);
}

// Setup allocates freely outside the counted section; only the processing calls are measured.
TEST(Structural, ProcessingDoesNotAllocate) {
  Heap heap;
  zdsp_unit_processor* inner = nullptr;
  zdsp_unit_processor_alloc(heap.get(), &inner, 1);
  zdsp_reframer_processor* reframer = nullptr;
  zdsp_reframer_processor_alloc(heap.get(), &reframer, 2, 2, 64);
  zdsp_reframer_processor_init(reframer, 2, 2, 64, reinterpret_cast<zdsp_processor*>(inner));
  zdsp_delay_line* line = nullptr;
  zdsp_delay_line_alloc(heap.get(), &line, 100, 64);
  zdsp_delay_line_init(line, 100, 64);
  // A delay of 70 is longer than the 64-frame block, so output reaches back past the latest call.
  zdsp_delay_line_set_delay(line, 70);
  Channels in(2, 64, 1.0f), out(2, 64);
  size_t count = testsupport::countAllocations([&] {
    // Five calls of 40 frames make 200, so the 64-frame block fills up three times, each time in
    // the middle of a call, and the inner processor's run is counted too.
    for (int i = 0; i < 5; ++i) {
      zdsp_test::process(reframer, in, out, 40);
      zdsp_test::filterProcess(reinterpret_cast<zdsp_filter*>(line), in[0], out[0], 64);
    }
  });
  EXPECT_EQ(count, 0u);
}

}  // namespace
