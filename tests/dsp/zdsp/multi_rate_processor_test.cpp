/*
 * Checks a processor that splits a signal into layers running at ever lower rates, lets each
 * layer's own processor work there, and sums the results back up to the full rate. MultiRate
 * builds such a cascade from a list of LayerSpec, runStream feeds it block by block, and reference
 * computes the expected output with simple loops. The layer filters are plain gains, so
 * resampling, delays and sums can be followed by hand. Other tests cover latency, updates between
 * calls, input selection and refused configurations.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/AllocationCounter.h"
#include "processor_test_util.h"
#include "test_processors.h"
#include "zdsp/zdsp_multi_rate_processor.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::Channels;
using zdsp_test::DelayProcessor;
using zdsp_test::Heap;
using zdsp_test::TwoPass;

// Hands back the processor passed as user instead of allocating one, so the test keeps ownership
// and can inspect its counters afterwards. The cast from void* needs the zdsp_processor to sit at
// that very address.
void provideLayer(zdsp_allocator*, zdsp_processor** p, void* user, int) { *p = static_cast<zdsp_processor*>(user); }

struct LayerSpec {
  // Relative to the layer before, not to the input: factors 1, 2, 4 put the last layer at 1/8 of
  // the full rate.
  int factor;
  // In samples at the layer's own rate, so 3 samples in a layer at half rate last 6 full-rate
  // samples.
  int delay;
  DelayProcessor* processor;  // null: none
  float gain;                 // of the layer's one-section IIR (a plain gain, no filtering)
  int lines = 0;
  int first = 0;
};

// Owns all that a built cascade refers to, apart from the layer processors, which the caller must
// keep alive.
struct MultiRate {
  TwoPass pass;
  Heap coefficients_heap;
  std::vector<zdsp_iir_coefficients*> coefficients;
  std::vector<zdsp_multi_rate_layer_config> layers;
  zdsp_multi_rate_config config{};
  zdsp_multi_rate_processor* mr = nullptr;

  MultiRate(int inputs, int outputs, int frames, const std::vector<LayerSpec>& specs) {
    for (const LayerSpec& s : specs) {
      zdsp_iir_coefficients* c = nullptr;
      zdsp_iir_coefficients_alloc(coefficients_heap.get(), &c, 2);
      zdsp_iir_section gain{0, 0, s.gain, 0, 0};
      EXPECT_EQ(zdsp_iir_coefficients_init(c, &gain, 1), 0);
      coefficients.push_back(c);
      layers.push_back({s.processor ? provideLayer : nullptr, s.processor, 2, c, s.factor, s.delay, s.lines, s.first});
    }
    // Taken after the loop because config keeps the address of the layer array, which a later
    // push_back could move.
    config = {inputs, outputs, frames, (int)layers.size(), layers.data()};
    EXPECT_TRUE(pass.build([&](zdsp_allocator* a) { zdsp_multi_rate_alloc(a, &mr, &config); })) << pass.error();
    EXPECT_EQ(zdsp_multi_rate_init(mr, &config), 0);
  }
  zdsp_processor* p() { return reinterpret_cast<zdsp_processor*>(mr); }
};

// The cascade on one channel in plain arithmetic: gains instead of filters, sample picking,
// delays, zero insertion, sums.
std::vector<float> reference(const std::vector<float>& x, const std::vector<LayerSpec>& specs) {
  // signals[i] is the input of layer i at that layer's rate; signals[0] is x itself.
  std::vector<std::vector<float>> signals{x};
  // Starts at 1 because layer 0 works at the full rate and its gain is not applied.
  for (size_t i = 1; i < specs.size(); ++i) {
    std::vector<float> next;
    for (size_t n = 0; n < signals.back().size(); n += specs[i].factor)
      next.push_back(specs[i].gain * signals.back()[n]);
    signals.push_back(next);
  }
  // Works back from the slowest layer, starting from silence, so a missing processor there
  // contributes nothing.
  std::vector<float> acc(signals.back().size(), 0.0f);
  for (int i = (int)specs.size() - 1; i >= 0; --i) {
    if (specs[i].processor) {
      for (size_t n = 0; n < acc.size(); ++n) {
        // Samples from before the start of the stream count as zero.
        int from = (int)n - specs[i].delay;
        acc[n] += from >= 0 ? signals[i][from] : 0.0f;
      }
    }
    if (i > 0) {
      std::vector<float> up(acc.size() * specs[i].factor, 0.0f);
      // The gain acts a second time on the way up and the gaps stay zero, so a gain of 2 gives a
      // layer a factor of 4 in total.
      for (size_t n = 0; n < acc.size(); ++n) up[n * specs[i].factor] = specs[i].gain * acc[n];
      acc = up;
    }
  }
  return acc;
}

// Processes x in whole blocks; a tail shorter than a block is not processed and keeps the prefill.
// A nonzero prefill shows whether the mode overwrites or adds.
std::vector<float> runStream(zdsp_processor* p, const std::vector<float>& x, int frames, int mode = ZDSP_MODE_WRITE,
                             float prefill = 0.0f, size_t* allocations = nullptr) {
  std::vector<float> y(x.size(), prefill);
  size_t allocs = 0;
  for (size_t b = 0; b + frames <= x.size(); b += frames) {
    float* in = const_cast<float*>(x.data()) + b;
    float* out = y.data() + b;
    // Created anew for each block, so the heap use of y stays out of the count.
    testsupport::AllocationCounter counter;
    EXPECT_EQ(zdsp_test::process(p, &in, 1, &out, 1, frames, mode), 0);
    allocs += counter.stop();
  }
  if (allocations) *allocations = allocs;
  return y;
}

TEST(MultiRate, CascadeMatchesPlainArithmetic) {
  DelayProcessor p0, p1, p2;
  const std::vector<LayerSpec> specs = {{1, 5, &p0, 1.0f}, {2, 3, &p1, 0.5f}, {4, 7, &p2, 2.0f}};
  MultiRate mr(1, 1, 64, specs);
  EXPECT_EQ(zdsp_processor_get_id(mr.p()), ZDSP_ID_MULTI_RATE_PROCESSOR);
  int total = 0;
  ASSERT_EQ(zdsp_multi_rate_total_factor(mr.mr, &total), 0);
  EXPECT_EQ(total, 8);
  EXPECT_EQ(zdsp_multi_rate_total_factor(mr.mr, nullptr), 3);

  auto x = zdsp_test::randomSignal(64 * 12, 5);
  // Starts at 1 so that the check for 0 fails if the count is never stored.
  size_t allocations = 1;
  auto y = runStream(mr.p(), x, 64, ZDSP_MODE_WRITE, 9.0f, &allocations);
  EXPECT_EQ(allocations, 0u);
  // 64 frames become 32 after the factor 2, and 8 after the further factor 4.
  EXPECT_EQ(p1.last_frames, 32);
  EXPECT_EQ(p2.last_frames, 8);
  EXPECT_LT(zdsp_test::relativeError(y, reference(x, specs)), 1e-6);

  // Added on top of the outputs' contents; after a flush the stream starts afresh.
  zdsp_processor_flush(mr.p());
  auto added = runStream(mr.p(), x, 64, ZDSP_MODE_ADD, 1.0f);
  for (size_t n = 0; n < y.size(); ++n) ASSERT_NEAR(added[n], y[n] + 1.0f, 1e-5) << n;
  EXPECT_GE(p0.flushes, 1);

  // Missing processors: a middle layer adds nothing, a missing slowest layer starts from silence.
  for (int missing : {1, 2}) {
    SCOPED_TRACE(missing);
    DelayProcessor q0, q1, q2;
    std::vector<LayerSpec> partial = {{1, 5, &q0, 1.0f}, {2, 3, &q1, 0.5f}, {4, 7, &q2, 2.0f}};
    partial[missing].processor = nullptr;
    MultiRate m(1, 1, 64, partial);
    EXPECT_LT(zdsp_test::relativeError(runStream(m.p(), x, 64, ZDSP_MODE_WRITE, 9.0f), reference(x, partial)), 1e-6);
    // A layer without a processor has no delay to set, so even 0 is refused.
    EXPECT_EQ(zdsp_multi_rate_set_delay(m.mr, missing, 0), 3);
  }
}

TEST(MultiRate, DelaysLatencyAndCoefficientUpdates) {
  DelayProcessor p0(0, 0), p1(0, 0);
  MultiRate mr(1, 1, 256, {{1, 10, &p0, 1.0f}, {4, 20, &p1, 1.0f}});
  // The configured delays of 10 and 20 are not part of the reported latency.
  EXPECT_EQ(zdsp_processor_get_latency(mr.p()), 0);
  p1.latency = 10;
  // A latency of 10 in layer 1 is scaled by its factor 4 to full-rate samples.
  EXPECT_EQ(zdsp_processor_get_latency(mr.p()), 40);
  p0.latency = 50;
  // The layers run side by side, so the largest latency counts, 50 against 40, and not the sum.
  EXPECT_EQ(zdsp_processor_get_latency(mr.p()), 50);

  // Layer 1 runs at 64 frames; its delay lines hold the configured delay + 4.
  EXPECT_EQ(zdsp_multi_rate_set_delay(mr.mr, 1, 24), 0);
  EXPECT_EQ(zdsp_multi_rate_set_delay(mr.mr, 1, 25), 3);
  EXPECT_EQ(zdsp_multi_rate_set_delay(mr.mr, 0, -1), 3);
  EXPECT_EQ(zdsp_multi_rate_set_delay(mr.mr, 2, 0), 3);

  // A new delay and new coefficients act on the next call.
  ASSERT_EQ(zdsp_multi_rate_set_delay(mr.mr, 0, 0), 0);
  ASSERT_EQ(zdsp_multi_rate_set_delay(mr.mr, 1, 0), 0);
  zdsp_iir_coefficients* doubled = nullptr;
  Heap heap;
  zdsp_iir_coefficients_alloc(heap.get(), &doubled, 2);
  zdsp_iir_section two{0, 0, 2.0f, 0, 0};
  ASSERT_EQ(zdsp_iir_coefficients_init(doubled, &two, 1), 0);
  ASSERT_EQ(zdsp_multi_rate_update_iir_coefficients(mr.mr, 1, doubled), 0);
  EXPECT_EQ(zdsp_multi_rate_update_iir_coefficients(mr.mr, 0, doubled), 0);  // layer 0 has no filters
  EXPECT_EQ(zdsp_multi_rate_update_iir_coefficients(mr.mr, 2, doubled), 3);
  EXPECT_EQ(zdsp_multi_rate_update_iir_coefficients(mr.mr, 1, nullptr), 3);
  std::vector<float> impulse(256, 0.0f);
  impulse[0] = 1.0f;
  auto y = runStream(mr.p(), impulse, 256);
  EXPECT_FLOAT_EQ(y[0], 1.0f + 4.0f);  // layer 0, plus layer 1 through gain 2 down and 2 up
  // Sample 4 is the next one that layer 1 reaches at factor 4; it stays silent because a plain
  // gain has no memory.
  EXPECT_NEAR(y[4], 0.0f, 1e-12);
}

// Delay lines fed from a chosen input: the layer's processor sees input 1 only.
TEST(MultiRate, DelayLinesFromAFirstInput) {
  DelayProcessor p0;
  MultiRate mr(2, 2, 32, {{1, 0, &p0, 1.0f, 1, 1}});
  Channels in(2, 32), out(2, 32);
  for (int n = 0; n < 32; ++n) {
    in[0][n] = 1.0f;
    // A ramp, unlike the constant on input 0, so the outputs reveal which input was used.
    in[1][n] = (float)n;
  }
  ASSERT_EQ(zdsp_test::process(mr.mr, in, out, 32), 0);
  EXPECT_EQ(p0.last_inputs, 1);
  EXPECT_EQ(out.channel(0), in.channel(1));
  EXPECT_EQ(out.channel(1), in.channel(1));
}

TEST(MultiRate, RefusesBadConfigurations) {
  DelayProcessor p;
  zdsp_iir_coefficients* c = nullptr;
  Heap heap;
  zdsp_iir_coefficients_alloc(heap.get(), &c, 1);
  zdsp_iir_coefficients_init(c, nullptr, 1);
  struct Case {
    int inputs, frames, factor, lines, first;
  };
  // factor not dividing the block; delay lines past the inputs; no inputs
  for (Case k : {Case{1, 64, 3, 0, 0}, Case{2, 64, 2, 2, 1}, Case{0, 64, 2, 0, 0}}) {
    // Layer 0 is valid in itself. The cases fail since 64 / 3 is not whole, since two lines from
    // input 1 would need three inputs where there are two, and since there are no inputs.
    zdsp_multi_rate_layer_config layers[2] = {{provideLayer, &p, 1, c, 1, 0, 0, 0},
                                              {provideLayer, &p, 1, c, k.factor, 0, k.lines, k.first}};
    zdsp_multi_rate_config config{k.inputs, 1, k.frames, 2, layers};
    Heap h;
    zdsp_multi_rate_processor* mr = nullptr;
    zdsp_multi_rate_alloc(h.get(), &mr, &config);
    EXPECT_FALSE(h.good());
    zdsp_test::takeLastError();
  }

  MultiRate mr(1, 1, 64, {{1, 0, &p, 1.0f}});
  Channels in(1, 128), out(1, 128);
  // The block was configured as 64 frames; the refusal arrives as an escape code out of the
  // process call.
  EXPECT_EQ(zdsp_test::process(mr.mr, in, out, 128), 6);  // more than the block
  zdsp_test::takeLastError();
  zdsp_multi_rate_config other = mr.config;
  other.frames = 128;
  // Init must get the block size used for allocation, 64 here, so 128 is refused.
  EXPECT_EQ(zdsp_multi_rate_init(mr.mr, &other), 3);
}

}  // namespace
