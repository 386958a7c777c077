#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "support/AllocationCounter.h"
#include "processor_test_util.h"
#include "zdsp/zdsp_fdl_convolver.h"
#include "zdsp/zdsp_fir_convolver.h"
#include "zdsp/zdsp_xfade_processor.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::Channels;
using zdsp_test::Heap;

// A lane that writes a constant to every output and reports a latency.
struct ConstLane {
  const zdsp_processor_ops* ops;
  float value;
  int latency;
  int flushes;
  int frames_processed;
};
int constId(zdsp_processor*) { return 50; }
int constLatency(zdsp_processor* p) { return reinterpret_cast<ConstLane*>(p)->latency; }
int constFlush(zdsp_processor* p) {
  reinterpret_cast<ConstLane*>(p)->flushes++;
  return 0;
}
int constProcess(zdsp_processor* p, zdsp_context*, float* const*, int, float* const* out, int nout, int frames,
                 int mode) {
  auto* lane = reinterpret_cast<ConstLane*>(p);
  lane->frames_processed += frames;
  for (int o = 0; o < nout; ++o) {
    for (int f = 0; f < frames; ++f) {
      if (mode == ZDSP_MODE_WRITE) out[o][f] = lane->value;
    }
  }
  return 0;
}
const zdsp_processor_ops kConstOps = {constId, constLatency, constFlush, constProcess, nullptr};

void provide(zdsp_allocator*, zdsp_processor** p, void* user, int) { *p = static_cast<zdsp_processor*>(user); }

class XfadeTest : public ::testing::Test {
 protected:
  zdsp_xfade_processor* make(int ramp, int block, bool two_lanes, bool with_bypass) {
    zdsp_xfade_processor_config config{ramp, 1, 1, block, provide, &lane0, nullptr, nullptr, nullptr, nullptr};
    if (two_lanes) {
      config.lane1_alloc = provide;
      config.lane1_user = &lane1;
    }
    if (with_bypass) {
      config.bypass_alloc = provide;
      config.bypass_user = &bypass;
    }
    zdsp_xfade_processor* x = nullptr;
    zdsp_xfade_processor_alloc(heap.get(), &x, &config);
    EXPECT_TRUE(heap.good());
    EXPECT_EQ(zdsp_xfade_processor_init(x, &config), 0);
    return x;
  }
  // Runs `samples` samples in blocks and returns the output.
  std::vector<float> run(zdsp_xfade_processor* x, int samples, int block) {
    std::vector<float> result;
    Channels in(1, block, 0.0f), out(1, block, 99.0f);
    for (int done = 0; done < samples; done += block) {
      EXPECT_EQ(zdsp_test::process(x, in, out, block), 0);
      result.insert(result.end(), out[0], out[0] + block);
    }
    return result;
  }
  static int active(zdsp_xfade_processor* x) {
    int lane = -1;
    zdsp_xfade_processor_get_active_lane(x, &lane);
    return lane;
  }
  static int ready(zdsp_xfade_processor* x) {
    int r = -1;
    zdsp_xfade_processor_ready_for_xfade(x, &r);
    return r;
  }

  Heap heap;
  ConstLane lane0{&kConstOps, 1.0f, 0, 0, 0};
  ConstLane lane1{&kConstOps, 2.0f, 0, 0, 0};
  ConstLane bypass{&kConstOps, -1.0f, 0, 0, 0};
};

TEST_F(XfadeTest, RampIsARaisedCosineOverWholeBlocksSharedBetweenProcessors) {
  zdsp_xfade_processor* a = make(1000, 256, true, false);
  EXPECT_EQ(a->ramp_length, 1024);
  EXPECT_EQ(a->ramp[0], 0.0f);
  EXPECT_EQ(a->ramp[512], 0.5f);
  EXPECT_NEAR(a->ramp[256], (1.0 - std::cos(M_PI / 4)) / 2, 1e-7);
  for (int i = 1; i < 1024; ++i) ASSERT_GT(a->ramp[i], a->ramp[i - 1]);
  a->ramp[3] = 0.125f;  // a second init must leave the shared block alone
  zdsp_xfade_processor* b = make(1024, 256, false, false);
  EXPECT_EQ(b->ramp, a->ramp);
  EXPECT_EQ(b->ramp[3], 0.125f);
  zdsp_xfade_processor* c = make(512, 256, false, false);
  EXPECT_NE(c->ramp, a->ramp);
}

TEST_F(XfadeTest, DualLaneWarmsTheIdleLaneUpThenCrossFadesAndSwitches) {
  lane1.latency = 300;
  zdsp_xfade_processor* x = make(1000, 256, true, false);
  EXPECT_EQ(x->ops->get_latency(reinterpret_cast<zdsp_processor*>(x)), 300);
  run(x, 256, 256);  // running now
  EXPECT_EQ(zdsp_xfade_processor_get_idle_lane(x), 1);
  EXPECT_EQ(ready(x), 1);
  ASSERT_EQ(zdsp_xfade_processor_execute_xfade(x), 0);
  EXPECT_EQ(ready(x), 0);  // the request is about to start a fade
  EXPECT_EQ(zdsp_xfade_processor_execute_xfade(x), ZDSP_ERR_BUSY);

  auto warm = run(x, 512, 256);
  EXPECT_EQ(lane1.flushes, 1);
  EXPECT_EQ(lane1.frames_processed, 512);  // warmed up for its latency in whole blocks
  for (float v : warm) ASSERT_EQ(v, 1.0f);
  EXPECT_EQ(zdsp_xfade_processor_execute_xfade(x), ZDSP_ERR_BUSY);
  EXPECT_EQ(zdsp_xfade_processor_cancel_xfade(x), ZDSP_ERR_BUSY);

  auto fade = run(x, 1024, 256);
  for (int i = 0; i < 1024; ++i) {
    float r = x->ramp[i];
    ASSERT_NEAR(fade[i], 1.0f * (1.0f - r) + 2.0f * r, 1e-6f) << i;
  }
  EXPECT_EQ(active(x), 1);  // changes at the end of the fade
  EXPECT_EQ(ready(x), 1);
  auto after = run(x, 256, 256);
  for (float v : after) ASSERT_EQ(v, 2.0f);
  EXPECT_EQ(zdsp_xfade_processor_get_idle_lane(x), 0);
}

TEST_F(XfadeTest, SingleLaneWithoutBypassFadesToSilenceAndBack) {
  lane0.latency = 100;
  zdsp_xfade_processor* x = make(512, 128, false, false);
  run(x, 128, 128);
  EXPECT_EQ(ready(x), 0);  // one lane: only once bypassed
  ASSERT_EQ(zdsp_xfade_processor_prepare_for_xfade(x), 0);
  EXPECT_EQ(zdsp_xfade_processor_prepare_for_xfade(x), ZDSP_ERR_BUSY);
  int bypassed = -1;
  zdsp_xfade_processor_get_bypass(x, &bypassed);
  EXPECT_EQ(bypassed, 1);
  auto out = run(x, 512, 128);
  for (int i = 0; i < 512; ++i) ASSERT_NEAR(out[i], 1.0f - x->ramp[i], 1e-6f);
  EXPECT_EQ(ready(x), 1);
  EXPECT_EQ(zdsp_xfade_processor_get_idle_lane(x), 0);
  ASSERT_EQ(zdsp_xfade_processor_execute_xfade(x), 0);
  int processed = lane0.frames_processed;
  out = run(x, 128, 128);  // warm-up: the lane runs, the outputs stay silent
  EXPECT_EQ(lane0.flushes, 1);
  EXPECT_EQ(lane0.frames_processed, processed + 128);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  out = run(x, 512, 128);
  for (int i = 0; i < 512; ++i) ASSERT_NEAR(out[i], x->ramp[i], 1e-6f);
  out = run(x, 128, 128);
  EXPECT_EQ(out[0], 1.0f);
}

TEST_F(XfadeTest, SingleLaneWithBypassWarmsTheBypassUpAndCancelFadesBack) {
  bypass.latency = 10;
  zdsp_xfade_processor* x = make(256, 128, false, true);
  run(x, 128, 128);
  ASSERT_EQ(zdsp_xfade_processor_set_bypass(x, 1), 0);
  auto out = run(x, 128, 128);  // bypass warm-up, lane still audible
  EXPECT_EQ(bypass.flushes, 1);
  EXPECT_EQ(out[5], 1.0f);
  out = run(x, 256, 128);
  for (int i = 0; i < 256; ++i) {
    ASSERT_NEAR(out[i], 1.0f * (1 - x->ramp[i]) - 1.0f * x->ramp[i], 1e-6f);
  }
  out = run(x, 128, 128);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(zdsp_xfade_processor_set_bypass(x, 1), 0);  // already there
  ASSERT_EQ(zdsp_xfade_processor_cancel_xfade(x), 0);
  out = run(x, 256, 128);  // lane latency 0: straight into the fade back
  EXPECT_NEAR(out[255], 1.0f * x->ramp[255] - (1 - x->ramp[255]), 1e-6f);
  out = run(x, 128, 128);
  EXPECT_EQ(out[0], 1.0f);
}

// One block with a context that sees only control changes made before `horizon`.
int processBefore(zdsp_xfade_processor* x, Channels& in, Channels& out, int frames, uint64_t horizon) {
  zdsp_context ctx;
  int status = ZDSP_CONTEXT_SETJMP(&ctx);
  if (status != 0) return status;
  ctx.horizon = horizon;
  x->ops->process(reinterpret_cast<zdsp_processor*>(x), &ctx, in.ptrs(), in.count(), out.ptrs(), out.count(), frames,
                  ZDSP_MODE_WRITE);
  return 0;
}

// A block whose work is spread over several host calls takes the requests made before it began,
// and one made later in the next block, wherever its work stood when the request came. A request
// the audio thread places inside the block, before the switch runs, is the block's own.
TEST_F(XfadeTest, ARequestMadeAfterTheBlockBeganWaitsForTheNextBlock) {
  zdsp_xfade_processor* x = make(128, 128, true, true);
  Channels in(1, 128, 0.0f), out(1, 128, 99.0f);
  run(x, 128, 128);
  const uint64_t began = zdsp_control_horizon();
  ASSERT_EQ(zdsp_xfade_processor_set_bypass(x, 1), 0);
  ASSERT_EQ(processBefore(x, in, out, 128, began), 0);
  EXPECT_EQ(out[0][127], 1.0f);
  EXPECT_EQ(x->state, ZDSP_XFADE_NORMAL);
  ASSERT_EQ(processBefore(x, in, out, 128, zdsp_control_horizon()), 0);  // the fade to the bypass
  EXPECT_NEAR(out[0][64], 1.0f * (1 - x->ramp[64]) - x->ramp[64], 1e-6f);
  run(x, 128, 128);
  ASSERT_EQ(x->state, ZDSP_XFADE_BYPASSED);

  const uint64_t next = zdsp_control_horizon();
  ASSERT_EQ(zdsp_xfade_processor_set_bypass_in_block(x, 0), 0);
  ASSERT_EQ(processBefore(x, in, out, 128, next), 0);
  EXPECT_NEAR(out[0][64], -1.0f * (1 - x->ramp[64]) + x->ramp[64], 1e-6f);

  // A lane switch likewise.
  run(x, 256, 128);
  ASSERT_EQ(zdsp_xfade_processor_execute_xfade(x), 0);
  ASSERT_EQ(processBefore(x, in, out, 128, next), 0);
  EXPECT_EQ(out[0][127], 1.0f);
  EXPECT_EQ(active(x), 0);
  run(x, 512, 128);
  EXPECT_EQ(active(x), 1);
}

TEST_F(XfadeTest, BeforeTheFirstProcessCallRequestsTakeEffectDirectly) {
  zdsp_xfade_processor* x = make(256, 128, true, true);
  EXPECT_EQ(ready(x), 1);
  EXPECT_EQ(zdsp_xfade_processor_get_idle_lane(x), 0);  // load into the lane that will play
  // the filter went into the active lane: executing must not switch away from it
  EXPECT_EQ(zdsp_xfade_processor_execute_xfade(x), 0);
  auto out = run(x, 128, 128);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(active(x), 0);

  EXPECT_EQ(x->ops->flush(reinterpret_cast<zdsp_processor*>(x)), 0);  // not running again
  ASSERT_EQ(zdsp_xfade_processor_set_bypass(x, 1), 0);
  int bypassed = -1;
  zdsp_xfade_processor_get_bypass(x, &bypassed);
  EXPECT_EQ(bypassed, 1);
  out = run(x, 128, 128);
  EXPECT_EQ(out[0], -1.0f);
  // bypassed: no lane switch
  EXPECT_EQ(zdsp_xfade_processor_set_active_lane(x, 1), 0);
  EXPECT_EQ(zdsp_xfade_processor_execute_xfade(x), 0);
  run(x, 1024, 128);
  EXPECT_EQ(active(x), 0);
  EXPECT_EQ(zdsp_xfade_processor_set_active_lane(x, 2), ZDSP_ERR_ARG);
}

TEST_F(XfadeTest, ArgumentAndStateChecks) {
  zdsp_xfade_processor* single = make(256, 128, false, false);
  int out = 0;
  EXPECT_EQ(zdsp_xfade_processor_set_active_lane(single, 1), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_xfade_processor_set_active_lane(single, 0), 0);
  EXPECT_EQ(zdsp_xfade_processor_get_active_lane(single, nullptr), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_xfade_processor_get_active_lane(nullptr, &out), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_xfade_processor_get_idle_lane(nullptr), -1);
  EXPECT_EQ(zdsp_xfade_processor_ready_for_xfade(single, nullptr), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_xfade_processor_get_bypass(single, nullptr), ZDSP_ERR_ARG);
  EXPECT_EQ(zdsp_xfade_processor_init(nullptr, nullptr), ZDSP_ERR_ARG);
  Channels in(1, 256), outs(1, 256);
  EXPECT_EQ(zdsp_test::process(single, in, outs, 256), ZDSP_ERR_FRAMES);  // more than a block
  zdsp_test::takeLastError();
}

// Two different FIR filters on a running sine: the switch adds no step beyond what the filters
// and the ramp's own slope produce.
TEST(XfadeSwitch, SwitchingFiltersOnASineProducesNoStep) {
  const int block = 64, ramp = 1024, total = 64 * 64;
  Heap heap;
  zdsp_fir_convolver* lanes[2] = {nullptr, nullptr};
  zdsp_fir_convolver_config conv{8, 1, 1, 1, block};
  zdsp_xfade_processor_config config{ramp,
                                     1,
                                     1,
                                     block,
                                     [](zdsp_allocator* a, zdsp_processor** p, void* user, int index) {
                                       auto** l = static_cast<zdsp_fir_convolver**>(user);
                                       zdsp_fir_convolver_config c{8, 1, 1, 1, 64};
                                       zdsp_fir_convolver_alloc(a, &l[index], &c);
                                       *p = reinterpret_cast<zdsp_processor*>(l[index]);
                                     },
                                     lanes,
                                     nullptr,
                                     lanes,
                                     nullptr,
                                     nullptr};
  config.lane1_alloc = config.lane0_alloc;
  zdsp_test::TwoPass pass;
  zdsp_xfade_processor* x = nullptr;
  ASSERT_TRUE(pass.build([&](zdsp_allocator* a) { zdsp_xfade_processor_alloc(a, &x, &config); })) << pass.error();
  ASSERT_EQ(zdsp_xfade_processor_init(x, &config), 0);
  const std::vector<std::vector<float>> taps = {{0.2f, 0.2f, 0.2f, 0.2f, 0.2f}, {0.0f, 0.0f, 0.0f, -0.9f}};
  for (int l = 0; l < 2; ++l) {
    ASSERT_EQ(zdsp_fir_convolver_init(lanes[l], &conv), 0);
    auto* p = reinterpret_cast<zdsp_processor*>(lanes[l]);
    ASSERT_EQ(lanes[l]->loader->load_cell(p, 0, 0, taps[l].data(), (int)taps[l].size()), 0);
    ASSERT_EQ(lanes[l]->loader->load_commit(p), 0);
  }
  std::vector<float> sine(total);
  for (int i = 0; i < total; ++i) sine[i] = static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 48000.0));
  auto largestStep = [](const std::vector<double>& y, size_t from, size_t to) {
    double m = 0;
    for (size_t i = from + 1; i < to; ++i) m = std::fmax(m, std::fabs(y[i] - y[i - 1]));
    return m;
  };
  auto a = zdsp_test::convolve(sine, taps[0], total);
  auto b = zdsp_test::convolve(sine, taps[1], total);

  std::vector<double> out;
  Channels in(1, block), o(1, block);
  const int switch_at = 16 * block;
  size_t allocations = 0;
  for (int pos = 0; pos < total; pos += block) {
    if (pos == switch_at) {
      ASSERT_EQ(zdsp_xfade_processor_execute_xfade(x), 0);
    }
    std::copy_n(sine.begin() + pos, block, in[0]);
    testsupport::AllocationCounter counter;
    int status = zdsp_test::process(x, in, o, block);
    allocations += counter.stop();
    ASSERT_EQ(status, 0);
    out.insert(out.end(), o[0], o[0] + block);
  }
  EXPECT_EQ(allocations, 0u);
  // the switch ran: first filter before, second after
  EXPECT_NEAR(out[switch_at - 1], a[switch_at - 1], 1e-5);
  EXPECT_NEAR(out[total - 1], b[total - 1], 1e-5);
  double filters = std::fmax(largestStep(a, 64, total), largestStep(b, 64, total));
  double ramp_slope = 0, difference = 0;
  for (int i = 1; i < ramp; ++i) ramp_slope = std::fmax(ramp_slope, x->ramp[i] - x->ramp[i - 1]);
  for (int i = 64; i < total; ++i) difference = std::fmax(difference, std::fabs(a[i] - b[i]));
  double during = largestStep(out, switch_at - 1, switch_at + ramp + 1);
  EXPECT_LE(during, filters + ramp_slope * difference + 1e-6);
  EXPECT_LE(during, filters * 1.05);
}

// Two lanes of FIR or FDL convolvers behind a cross-fade processor, fed a 1 kHz sine at 48 kHz,
// switched from lane 0's filter to lane 1's after 16 blocks.
struct SwitchRun {
  std::vector<double> out;
  std::vector<float> ramp;
  int switch_at = 0;
  int fade_at = -1;     // the first sample of the fade
  int settled_at = -1;  // the first sample after it
};

SwitchRun switchFilters(bool fdl, const std::vector<float>& from, const std::vector<float>& to) {
  constexpr int kBlock = 64;
  constexpr int kRamp = 1024;
  struct Lanes {
    bool fdl;
    int max_taps;
    zdsp_processor* lane[2];
  } lanes{fdl, static_cast<int>(std::max(from.size(), to.size())), {nullptr, nullptr}};
  auto alloc = [](zdsp_allocator* a, zdsp_processor** p, void* user, int index) {
    auto* l = static_cast<Lanes*>(user);
    if (l->fdl) {
      zdsp_fdl_convolver_config c{0, 2 * kBlock, l->max_taps, 1, 1, 1};
      zdsp_fdl_convolver* conv = nullptr;
      zdsp_fdl_convolver_alloc(a, &conv, &c);
      *p = reinterpret_cast<zdsp_processor*>(conv);
    } else {
      zdsp_fir_convolver_config c{l->max_taps, 1, 1, 1, kBlock};
      zdsp_fir_convolver* conv = nullptr;
      zdsp_fir_convolver_alloc(a, &conv, &c);
      *p = reinterpret_cast<zdsp_processor*>(conv);
    }
    l->lane[index] = *p;
  };
  zdsp_xfade_processor_config config{kRamp, 1, 1, kBlock, alloc, &lanes, alloc, &lanes, nullptr, nullptr};
  SwitchRun result;
  zdsp_test::TwoPass pass;
  zdsp_xfade_processor* x = nullptr;
  EXPECT_TRUE(pass.build([&](zdsp_allocator* a) { zdsp_xfade_processor_alloc(a, &x, &config); })) << pass.error();
  if (x == nullptr) return result;
  EXPECT_EQ(zdsp_xfade_processor_init(x, &config), 0);
  const std::vector<float>* filters[2] = {&from, &to};
  for (int l = 0; l < 2; ++l) {
    zdsp_processor* p = lanes.lane[l];
    if (fdl) {
      zdsp_fdl_convolver_config c{0, 2 * kBlock, lanes.max_taps, 1, 1, 1};
      EXPECT_EQ(zdsp_fdl_convolver_init(reinterpret_cast<zdsp_fdl_convolver*>(p), &c), 0);
    } else {
      zdsp_fir_convolver_config c{lanes.max_taps, 1, 1, 1, kBlock};
      EXPECT_EQ(zdsp_fir_convolver_init(reinterpret_cast<zdsp_fir_convolver*>(p), &c), 0);
    }
    const zdsp_cell_loader_ops* loader = zdsp_cell_loader_of(p);
    EXPECT_EQ(loader->load_cell(p, 0, 0, filters[l]->data(), static_cast<int>(filters[l]->size())), 0);
    EXPECT_EQ(loader->load_commit(p), 0);
  }
  result.switch_at = 16 * kBlock;
  const int total = result.switch_at + static_cast<int>(to.size()) + 2 * kBlock + kRamp + 2048;
  Channels in(1, kBlock), out(1, kBlock);
  for (int pos = 0; pos + kBlock <= total; pos += kBlock) {
    if (pos == result.switch_at) {
      EXPECT_EQ(zdsp_xfade_processor_execute_xfade(x), 0);
    }
    for (int i = 0; i < kBlock; ++i) in[0][i] = static_cast<float>(std::sin(2 * M_PI * 1000.0 * (pos + i) / 48000.0));
    EXPECT_EQ(zdsp_test::process(x, in, out, kBlock), 0);
    if (result.fade_at < 0 && x->state == ZDSP_XFADE_LANE_XFADE) result.fade_at = pos + kBlock - x->ramp_position;
    if (result.fade_at >= 0 && result.settled_at < 0 && x->state == ZDSP_XFADE_NORMAL) {
      result.settled_at = pos + kBlock;
    }
    result.out.insert(result.out.end(), out[0], out[0] + kBlock);
  }
  result.ramp.assign(x->ramp, x->ramp + x->ramp_length);
  return result;
}

double largestStep(const std::vector<double>& y, size_t from, size_t to) {
  double m = 0;
  for (size_t i = from + 1; i < to && i < y.size(); ++i) m = std::fmax(m, std::fabs(y[i] - y[i - 1]));
  return m;
}

double peak(const std::vector<double>& y, size_t from, size_t to) {
  double m = 0;
  for (size_t i = from; i < to && i < y.size(); ++i) m = std::fmax(m, std::fabs(y[i]));
  return m;
}

// A filter whose response starts late must not be faded in before it has seen its whole length
// of live input: the switch adds no step beyond the sine's own, the output never drops out, the
// fade mixes two settled outputs and the new filter's output is exact from then on.
TEST(XfadeSwitch, TheIncomingLaneHasSettledWhenItsFadeStarts) {
  std::vector<float> delay(1001, 0.0f);
  delay[1000] = 1.0f;
  // a linear-phase low-pass (Blackman-windowed sinc, 4 kHz) of 4097 taps: its peak at tap 2048
  std::vector<float> lowpass(4097);
  for (int n = 0; n < 4097; ++n) {
    const double t = n - 2048.0, fc = 4000.0 / 48000.0;
    const double sinc = t == 0 ? 2 * fc : std::sin(2 * M_PI * fc * t) / (M_PI * t);
    const double w = 0.42 - 0.5 * std::cos(2 * M_PI * n / 4096.0) + 0.08 * std::cos(4 * M_PI * n / 4096.0);
    lowpass[n] = static_cast<float>(sinc * w);
  }
  // a room: the direct sound, two reflections and a diffuse tail decaying over 6000 taps
  std::vector<float> room = zdsp_test::randomSignal(6000, 77, 0.25f);
  for (int n = 0; n < 6000; ++n) room[n] *= static_cast<float>(n < 150 ? 0.0 : std::exp(-n / 1200.0));
  room[0] = 1.0f;
  room[310] += 0.5f;
  room[730] -= 0.35f;
  const std::vector<float> direct = {1.0f};

  struct Case {
    const char* name;
    bool fdl;
    const std::vector<float>* to;
  };
  for (const Case& c : {Case{"delay of 1000, FIR", false, &delay}, Case{"delay of 1000, FDL", true, &delay},
                        Case{"linear-phase low-pass, FDL", true, &lowpass}, Case{"room, FDL", true, &room}}) {
    SCOPED_TRACE(c.name);
    SwitchRun run = switchFilters(c.fdl, direct, *c.to);
    ASSERT_FALSE(run.out.empty());
    const size_t total = run.out.size();
    std::vector<float> sine(total);
    for (size_t i = 0; i < total; ++i) sine[i] = static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 48000.0));
    const auto a = zdsp_test::convolve(sine, direct, total);
    const auto b = zdsp_test::convolve(sine, *c.to, total);
    // the warm-up lasts the new filter's length in whole blocks
    EXPECT_EQ(run.fade_at - run.switch_at, (static_cast<int>(c.to->size()) - 1 + 63) / 64 * 64);
    ASSERT_EQ(run.settled_at - run.fade_at, static_cast<int>(run.ramp.size()));

    const size_t steady = c.to->size() + 64;  // b has its whole history from here on
    const double own = std::fmax(largestStep(a, 1, total), largestStep(b, steady, total));
    EXPECT_LE(largestStep(run.out, run.switch_at - 1, total), 1.25 * own);
    const double quietest = std::fmin(peak(a, 0, total), peak(b, steady, total));
    for (size_t from = run.switch_at; from + 48 <= total; from += 24) {
      ASSERT_GE(peak(run.out, from, from + 48), 0.25 * quietest) << "dropout at " << from;
    }
    for (size_t i = run.fade_at; i < total; ++i) {
      const double r = i < static_cast<size_t>(run.settled_at) ? run.ramp[i - run.fade_at] : 1.0;
      ASSERT_NEAR(run.out[i], (1 - r) * a[i] + r * b[i], 2e-4) << i;
    }
  }
}

// Gain and polarity switches have no history to settle: they fade at once and stay exact.
TEST(XfadeSwitch, GainAndPolaritySwitchesFadeAtOnce) {
  for (float gain : {-1.0f, 0.5f}) {
    SwitchRun run = switchFilters(false, {1.0f}, {gain});
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.fade_at, run.switch_at);  // no warm-up
    for (size_t i = run.fade_at; i < run.out.size(); ++i) {
      const double r = i < static_cast<size_t>(run.settled_at) ? run.ramp[i - run.fade_at] : 1.0;
      const double s = std::sin(2 * M_PI * 1000.0 * i / 48000.0);
      ASSERT_NEAR(run.out[i], (1 - r) * s + r * gain * s, 1e-5) << i;
    }
  }
}

// A loader thread loads the idle lane and requests switches while the audio thread processes:
// the handshake alone keeps the two apart (run under the thread sanitizer too).
TEST_F(XfadeTest, LoaderThreadSwitchesLanesWhileTheAudioThreadRuns) {
  lane1.latency = 64;
  zdsp_xfade_processor* x = make(128, 64, true, false);
  run(x, 64, 64);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    Channels in(1, 64), out(1, 64);
    while (!done.load()) zdsp_test::process(x, in, out, 64);
  });
  ConstLane* lanes[2] = {&lane0, &lane1};
  const int switches = 20;
  for (int n = 0; n < switches; ++n) {
    while (ready(x) != 1) std::this_thread::yield();
    lanes[zdsp_xfade_processor_get_idle_lane(x)]->value = 10.0f + n;
    while (zdsp_xfade_processor_execute_xfade(x) == 13) std::this_thread::yield();
  }
  while (ready(x) != 1) std::this_thread::yield();
  done.store(true);
  audio.join();
  auto out = run(x, 64, 64);
  EXPECT_EQ(out[0], 10.0f + switches - 1);
  EXPECT_EQ(active(x), switches % 2);
}

}  // namespace

// A flush in the middle of a warm-up or fade ends the transition where it was going: the next block
// plays the target alone instead of resuming a fade whose processors were just reset.
TEST_F(XfadeTest, FlushDuringATransitionFinishesOnItsTarget) {
  struct Case {
    const char* name;
    bool two_lanes;
    int incoming_latency;  // of the processor faded in: > 0 puts the flush inside its warm-up
    int bypass_before;     // -1: switch lanes; else bypass state before and request after
    float target;
    int target_lane;
  };
  const Case cases[] = {
      {"lane switch, mid-fade", true, 0, -1, 2.0f, 1},      {"lane switch, mid-warm-up", true, 300, -1, 2.0f, 1},
      {"to bypass, mid-fade", false, 0, 0, -1.0f, 0},       {"to bypass, mid-warm-up", false, 300, 0, -1.0f, 0},
      {"back from bypass, mid-fade", false, 0, 1, 1.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lane0 = {&kConstOps, 1.0f, 0, 0, 0};
    lane1 = {&kConstOps, 2.0f, c.two_lanes ? c.incoming_latency : 0, 0, 0};
    bypass = {&kConstOps, -1.0f, c.bypass_before == 0 ? c.incoming_latency : 0, 0, 0};
    zdsp_xfade_processor* x = make(1024, 256, c.two_lanes, true);
    if (c.bypass_before == 1) {
      ASSERT_EQ(zdsp_xfade_processor_set_bypass(x, 1), 0);
    }
    run(x, 256, 256);
    if (c.bypass_before == -1) {
      ASSERT_EQ(zdsp_xfade_processor_execute_xfade(x), 0);
    } else {
      ASSERT_EQ(zdsp_xfade_processor_set_bypass(x, !c.bypass_before), 0);
    }
    auto during = run(x, 256, 256);
    ASSERT_NE(during.back(), c.target);  // still on the way
    EXPECT_EQ(x->ops->flush(reinterpret_cast<zdsp_processor*>(x)), 0);
    auto after = run(x, 512, 256);
    for (float v : after) ASSERT_EQ(v, c.target);
    EXPECT_EQ(active(x), c.target_lane);
    EXPECT_EQ(ready(x), c.two_lanes || c.bypass_before == 0 ? 1 : 0);
  }
}
