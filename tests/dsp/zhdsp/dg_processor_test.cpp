// The delay and gain processor on its own and through the instance's output delay/gain calls.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "zdsp_test_util.h"
#include "zhdsp_dg_processor.h"
#include "zhdsp_test_util.h"

namespace {

using zdsp_test::Channels;
using zdsp_test::Heap;

// Checks per-channel delay and gain, first on a bare processor fed blocks of 64 samples, then
// through an instance's millisecond and decibel calls. The fixture allocates and initialises one
// processor, and the tests interleave setters and switches with processed blocks, so a change
// shows in the block after it. Expected samples come from closed formulas: a change ramps or
// cross-fades over one block, with weight j / 64 at sample j, and later blocks hold the target.
// Processor state carries over between blocks, so the order of calls within a test matters.
constexpr int kBlock = 64;

struct Dg {
  Heap heap;
  zhdsp_dg_processor* dg = nullptr;
  // The checks here are EXPECT because googletest's fatal ASSERT macros return from the function
  // and cannot be used in a constructor.
  explicit Dg(int channels, int maxDelay = 200) {
    zhdsp_dg_processor_alloc(heap.get(), &dg, channels, maxDelay, kBlock);
    EXPECT_TRUE(heap.good());
    EXPECT_EQ(zhdsp_dg_processor_init(dg, channels, maxDelay, kBlock), 0);
  }
  // A failed ASSERT leaves only this helper: the test is marked failed, but its caller carries on
  // with the next statement.
  void run(Channels& in, Channels& out) { ASSERT_EQ(zdsp_test::process(dg, in, out, kBlock), 0); }
};

TEST(DelayGainProcessor, RefusesOutOfRangeSettings) {
  Dg d(2, 100);
  // The maximum is inclusive: with maxDelay 100, a delay of 100 is accepted and 101 refused.
  // Channels count from 0, so 2 is already out of range here.
  EXPECT_EQ(zhdsp_dg_processor_set_delay(d.dg, 1, 100), 0);
  EXPECT_EQ(zhdsp_dg_processor_set_delay(d.dg, 1, 101), 3);
  EXPECT_EQ(zhdsp_dg_processor_set_delay(d.dg, 0, -1), 3);
  EXPECT_EQ(zhdsp_dg_processor_set_delay(d.dg, 2, 5), 3);
  EXPECT_EQ(zhdsp_dg_processor_set_delay(d.dg, -1, 5), 3);
  EXPECT_EQ(zhdsp_dg_processor_set_delay(nullptr, 0, 5), 3);
  EXPECT_EQ(zhdsp_dg_processor_set_gain(d.dg, 0, 10.0f), 0);
  EXPECT_EQ(zhdsp_dg_processor_set_gain(d.dg, 0, 0.0f), 0);
  EXPECT_EQ(zhdsp_dg_processor_set_gain(d.dg, 0, 10.01f), 3);
  EXPECT_EQ(zhdsp_dg_processor_set_gain(d.dg, 0, -0.1f), 3);
  // NaN compares false with both limits, so a check that only asks "below 0 or above 10" would let
  // it through.
  EXPECT_EQ(zhdsp_dg_processor_set_gain(d.dg, 0, NAN), 3);
  EXPECT_EQ(zhdsp_dg_processor_set_gain(d.dg, 2, 1.0f), 3);
  // Both start at values no accepted setting can have, so a getter that returns 0 without writing
  // is caught. The values read back are the last accepted ones, which the refused calls must leave
  // alone.
  int samples = -1;
  float factor = -1.0f;
  EXPECT_EQ(zhdsp_dg_processor_get_delay(d.dg, 1, &samples), 0);
  EXPECT_EQ(samples, 100);
  EXPECT_EQ(zhdsp_dg_processor_get_gain(d.dg, 0, &factor), 0);
  EXPECT_EQ(factor, 0.0f);
  EXPECT_EQ(zhdsp_dg_processor_get_delay(d.dg, 5, &samples), 3);
  EXPECT_EQ(zhdsp_dg_processor_get_gain(d.dg, 0, nullptr), 3);
}

TEST(DelayGainProcessor, SwitchingGainOnRampsToTheTargetThenHoldsIt) {
  Dg d(1);
  const float target = std::pow(10.0f, -6.0f / 20.0f);
  ASSERT_EQ(zhdsp_dg_processor_set_gain(d.dg, 0, target), 0);
  Channels in(1, kBlock, 1.0f), out(1, kBlock);
  // This block does more than show the switched-off state: the first block after init takes its
  // targets without ramps, so enabling the gain before it would skip the ramp checked next.
  d.run(in, out);
  EXPECT_EQ(out[0][10], 1.0f) << "switched off: untouched";
  ASSERT_EQ(zhdsp_dg_processor_gain_enable(d.dg, 1), 0);
  d.run(in, out);
  // The ramp starts at the old gain and stops one step short: sample 63 is 63/64 of the way, and
  // the target itself is first reached at sample 0 of the next block.
  for (int j = 0; j < kBlock; ++j) EXPECT_FLOAT_EQ(out[0][j], 1.0f + j * (target - 1.0f) / kBlock) << j;
  d.run(in, out);
  for (int j = 0; j < kBlock; ++j) EXPECT_FLOAT_EQ(out[0][j], target) << j;
  ASSERT_EQ(zhdsp_dg_processor_set_gain(d.dg, 0, 2.0f), 0);
  d.run(in, out);
  EXPECT_FLOAT_EQ(out[0][0], target);
  EXPECT_FLOAT_EQ(out[0][32], target + 32 * (2.0f - target) / kBlock);
  ASSERT_EQ(zhdsp_dg_processor_gain_enable(d.dg, 0), 0);
  d.run(in, out);
  EXPECT_FLOAT_EQ(out[0][0], 2.0f);
  // Switching off ramps back to unity rather than jumping: from 2.0, sample 63 is 2 - 63/64 =
  // 1.015625.
  EXPECT_FLOAT_EQ(out[0][63], 2.0f + 63 * (1.0f - 2.0f) / kBlock);
  d.run(in, out);
  EXPECT_EQ(out[0][0], 1.0f);
}

// A delay change with the switch on cross-fades from the old delay to the new within one block;
// the block after it is purely the new delay.
TEST(DelayGainProcessor, DelayChangeCrossFadesWithinOneBlock) {
  Dg d(1);
  ASSERT_EQ(zhdsp_dg_processor_delay_enable(d.dg, 1), 0);
  std::vector<float> signal = zdsp_test::randomSignal(kBlock * 6, 3);
  Channels in(1, kBlock), out(1, kBlock);
  std::vector<float> result;
  for (int b = 0; b < 6; ++b) {
    // Two blocks have passed by now, so the delay line holds 128 samples, enough history for the
    // delay of 100.
    if (b == 2) {
      ASSERT_EQ(zhdsp_dg_processor_set_delay(d.dg, 0, 100), 0);
    }
    std::copy(signal.begin() + b * kBlock, signal.begin() + (b + 1) * kBlock, in[0]);
    d.run(in, out);
    result.insert(result.end(), out[0], out[0] + kBlock);
  }
  auto delayed = [&](int at, int delay) { return at - delay >= 0 ? signal[at - delay] : 0.0f; };
  for (int k = 0; k < 2 * kBlock; ++k) ASSERT_EQ(result[k], signal[k]);
  for (int j = 0; j < kBlock; ++j) {
    // At j = 32, k is 160 and t is 0.5, so the output is the mean of signal[160] and signal[60].
    int k = 2 * kBlock + j;
    float t = static_cast<float>(j) / kBlock;
    ASSERT_NEAR(result[k], delayed(k, 0) + (delayed(k, 100) - delayed(k, 0)) * t, 1e-6f) << j;
  }
  for (int k = 3 * kBlock; k < 6 * kBlock; ++k) ASSERT_EQ(result[k], delayed(k, 100)) << k;
}

// Switching the delay on fades straight to the delay set with it, so the next block continues
// where the fade ended.
TEST(DelayGainProcessor, SwitchingDelayOnFadesToTheDelaySetWithIt) {
  Dg d(1);
  std::vector<float> tone = zhdsp_test::sine(kBlock * 4, 440.0, 48000.0);
  Channels in(1, kBlock), out(1, kBlock);
  std::vector<float> result;
  for (int b = 0; b < 4; ++b) {
    if (b == 1) {
      zhdsp_dg_processor_set_delay(d.dg, 0, 50);
      zhdsp_dg_processor_delay_enable(d.dg, 1);
    }
    std::copy(tone.begin() + b * kBlock, tone.begin() + (b + 1) * kBlock, in[0]);
    d.run(in, out);
    result.insert(result.end(), out[0], out[0] + kBlock);
  }
  for (int k = 2 * kBlock; k < 4 * kBlock; ++k) ASSERT_EQ(result[k], tone[k - 50]);
  // The steepest step of a 440 Hz sine of amplitude 0.5 at 48 kHz is about 0.0288 per sample. The
  // limit of 1.2 times that, about 0.0346, leaves room for the fade but not for a jump between the
  // two delays.
  const float ownStep = static_cast<float>(0.5 * 2.0 * M_PI * 440.0 / 48000.0);
  EXPECT_LT(zhdsp_test::largestStep(result), ownStep * 1.2f);
}

TEST(DelayGainProcessor, FirstBlockAfterFlushTakesTheTargetsWithoutRamps) {
  Dg d(1);
  zhdsp_dg_processor_set_gain(d.dg, 0, 0.5f);
  zhdsp_dg_processor_set_delay(d.dg, 0, 10);
  zhdsp_dg_processor_gain_enable(d.dg, 1);
  zhdsp_dg_processor_delay_enable(d.dg, 1);
  Channels in(1, kBlock, 1.0f), out(1, kBlock);
  d.run(in, out);  // the first block after init: no ramps either
  for (int j = 0; j < kBlock; ++j) ASSERT_EQ(out[0][j], j < 10 ? 0.0f : 0.5f) << j;
  // The input has been a constant 1.0, so the ten zeros expected below prove that the flush also
  // empties the delay line. The new gain must apply from the first sample without a ramp from 0.5.
  zhdsp_dg_processor_set_gain(d.dg, 0, 0.25f);
  ASSERT_EQ(zhdsp_dg_processor_flush(reinterpret_cast<zdsp_processor*>(d.dg)), 0);
  d.run(in, out);
  for (int j = 0; j < kBlock; ++j) ASSERT_EQ(out[0][j], j < 10 ? 0.0f : 0.25f) << j;
}

// Processing in place (outputs are the inputs) gives what separate buffers give, through every
// kind of change.
TEST(DelayGainProcessor, InPlaceEqualsSeparateBuffers) {
  Dg separate(2), inPlace(2);
  std::vector<float> signal = zdsp_test::randomSignal(kBlock * 8, 9);
  Channels in(2, kBlock), out(2, kBlock), both(2, kBlock);
  for (int b = 0; b < 8; ++b) {
    // Both processors get the same change before the same block. Blocks 5 and 7 bring no change,
    // so the settled state after a gain ramp and after switching the delay off is compared too.
    for (Dg* d : {&separate, &inPlace}) {
      if (b == 1) zhdsp_dg_processor_delay_enable(d->dg, 1);
      if (b == 2) zhdsp_dg_processor_set_delay(d->dg, 1, 33);
      if (b == 3) zhdsp_dg_processor_gain_enable(d->dg, 1);
      if (b == 4) zhdsp_dg_processor_set_gain(d->dg, 1, 3.0f);
      if (b == 6) zhdsp_dg_processor_delay_enable(d->dg, 0);
    }
    for (int c = 0; c < 2; ++c) {
      std::copy(signal.begin() + b * kBlock, signal.begin() + (b + 1) * kBlock, in[c]);
      // The in-place run overwrites its input, so this buffer has to be refilled for each block.
      std::copy(in[c], in[c] + kBlock, both[c]);
    }
    separate.run(in, out);
    inPlace.run(both, both);
    for (int c = 0; c < 2; ++c) {
      for (int j = 0; j < kBlock; ++j) ASSERT_EQ(both[c][j], out[c][j]) << b << "/" << c << "/" << j;
    }
  }
}

TEST(OutputDelayGain, ConvertsMillisecondsAndDecibels) {
  zhdsp_config config = zhdsp_test::defaultConfig();
  config.maximum_delay_ms = 100.5f;
  zhdsp_test::Instance instance(config, 2, 2, 48000, 128);
  ASSERT_TRUE(instance.ok());
  zhdsp* rt = instance.get();
  struct DelayCase {
    int channel;
    float ms;
    int status;
    float readBack;
  };
  // The rows depend on their order, since a refused row must read back the value accepted before
  // it. Delays are cut to whole samples: 10.01 ms is 480.48 samples, stored as 480 and read back
  // as 10 ms. The limit is 100 ms or 4800 samples, so 100.01 ms still fits and 101 ms, 4848
  // samples, does not.
  const DelayCase delays[] = {{0, 10.0f, 0, 10.0f},    {1, 10.01f, 0, 10.0f},  {0, 100.0f, 0, 100.0f},
                              {0, 100.01f, 0, 100.0f}, {0, 101.0f, 3, 100.0f}, {0, -1.0f, 3, 100.0f},
                              {0, NAN, 3, 100.0f},     {0, 1e30f, 3, 100.0f},  {2, 1.0f, 3, 0.0f},
                              {-1, 1.0f, 3, 0.0f}};
  for (const DelayCase& c : delays) {
    EXPECT_EQ(zhdsp_delay_set(rt, c.channel, c.ms), c.status) << c.ms;
    float ms = -1.0f;
    if (c.channel == 0 || c.channel == 1) {
      ASSERT_EQ(zhdsp_delay_get(rt, c.channel, &ms), 0);
      EXPECT_FLOAT_EQ(ms, c.readBack) << c.ms;
    }
  }
  struct GainCase {
    float db;
    int status;
  };
  // 20 dB is a factor of 10, the processor's largest gain, while 20.5 dB is about 10.6. The
  // refused NaN and infinity come last, so the -120 dB read back below also shows that they
  // changed nothing.
  for (const GainCase& c : {GainCase{20.0f, 0}, GainCase{20.5f, 3}, GainCase{-6.0f, 0}, GainCase{-120.0f, 0},
                            GainCase{NAN, 3}, GainCase{INFINITY, 3}}) {
    EXPECT_EQ(zhdsp_gain_set(rt, 1, c.db), c.status) << c.db;
  }
  float db = 0.0f;
  ASSERT_EQ(zhdsp_gain_get(rt, 1, &db), 0);
  EXPECT_NEAR(db, -120.0f, 1e-3f);
  EXPECT_EQ(zhdsp_gain_get(rt, 1, nullptr), 3);
  EXPECT_EQ(zhdsp_delay_get(nullptr, 1, &db), 3);
  uint8_t enabled = 9;
  EXPECT_EQ(zhdsp_delay_enable(rt, 1), 0);
  EXPECT_EQ(zhdsp_delay_is_enabled(rt, &enabled), 0);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(zhdsp_gain_is_enabled(rt, &enabled), 0);
  EXPECT_EQ(enabled, 0);
}

// The largest delay is the whole milliseconds of the maximum at the device rate.
TEST(OutputDelayGain, MaximumDelayTruncatesTheMilliseconds) {
  zhdsp_config config = zhdsp_test::defaultConfig();
  // Without the truncation, 20.9 ms would allow 921 samples and the 884 below would be accepted.
  config.maximum_delay_ms = 20.9f;
  zhdsp_test::Instance instance(config, 2, 2, 44100, 128);
  ASSERT_TRUE(instance.ok());
  EXPECT_EQ(zhdsp_delay_set(instance.get(), 0, 20.0f), 0);   // 882 samples
  EXPECT_EQ(zhdsp_delay_set(instance.get(), 0, 20.05f), 3);  // 884
}

TEST(OutputDelayGain, EveryCallAnswersNotImplementedWithoutTheProcessor) {
  zhdsp_config config = zhdsp_test::defaultConfig();
  config.has_output_delay_gain = 0;
  zhdsp_test::Instance instance(config, 2, 2, 48000, 128);
  ASSERT_TRUE(instance.ok());
  zhdsp* rt = instance.get();
  float value = 0.0f;
  uint8_t enabled = 0;
  // Channels, values and pointers are all valid, so the status 5 can only come from the absent
  // processor and not from an argument check.
  const std::vector<std::function<int()>> calls = {
      [&] { return zhdsp_delay_set(rt, 0, 1.0f); }, [&] { return zhdsp_delay_get(rt, 0, &value); },
      [&] { return zhdsp_gain_set(rt, 0, 1.0f); },  [&] { return zhdsp_gain_get(rt, 0, &value); },
      [&] { return zhdsp_delay_enable(rt, 1); },    [&] { return zhdsp_delay_is_enabled(rt, &enabled); },
      [&] { return zhdsp_gain_enable(rt, 1); },     [&] { return zhdsp_gain_is_enabled(rt, &enabled); }};
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), 5) << i;
}

// The input delay/gain processor has no setter: it passes audio through unchanged.
TEST(OutputDelayGain, InputDelayGainPassesThrough) {
  zhdsp_config config = zhdsp_test::defaultConfig();
  config.has_input_delay_gain = 1;
  config.dsp_gain = 1.0f;
  zhdsp_test::Instance instance(config, 2, 2, 48000, 128);
  ASSERT_TRUE(instance.ok());
  std::vector<std::vector<float>> signal = {zdsp_test::randomSignal(1280, 1), zdsp_test::randomSignal(1280, 2)};
  // Comparing whole vectors exactly demands unchanged sample values and also no added latency.
  auto out = instance.run(signal, 128);
  EXPECT_EQ(out, signal);
}

}  // namespace
