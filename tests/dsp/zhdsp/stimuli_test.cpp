// Stimuli mode of the runtime instance: the sweep sequence and its events, level calibration, the
// watchdog, per-output attenuation and the weighting filter, starts and stops beside processing.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "support/AllocationCounter.h"
#include "zhdsp_test_util.h"

namespace {

using zhdsp_test::Channels;
using zhdsp_test::Instance;
using zhdsp_test::Io;

constexpr int kRate = 48000;
constexpr int kBlock = 128;

zhdsp_config unityConfig() {
  zhdsp_config config = zhdsp_test::defaultConfig();
  config.dsp_gain = 1.0f;
  return config;
}

// Drives an instance on silent inputs and keeps what every output played.
struct Player {
  Instance& instance;
  Channels in;
  Channels out;
  std::vector<std::vector<float>> played;

  explicit Player(Instance& i) : instance(i), in(i.inputs(), kBlock), out(i.outputs(), kBlock), played(i.outputs()) {}

  // Plays `blocks` blocks; with `poll`, the watchdog is polled after each.
  void play(int blocks, bool poll = true) {
    for (int b = 0; b < blocks; ++b) {
      ASSERT_EQ(instance.process(in, out, kBlock), 0);
      for (int c = 0; c < instance.outputs(); ++c) played[c].insert(played[c].end(), out[c], out[c] + kBlock);
      if (poll) {
        zhdsp_stimuli_state state{};
        ASSERT_EQ(zhdsp_stimuli_watchdog(instance.get(), &state), 0);
      }
    }
  }
  void forget() {
    for (auto& p : played) p.clear();
  }
};

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// First and one-past-last sample that is heard (the recursive filters leave a 1e-20 offset in
// silence); {0, 0} for silence.
std::pair<std::size_t, std::size_t> sounding(const std::vector<float>& v, std::size_t from = 0,
                                             std::size_t to = SIZE_MAX) {
  to = std::min(to, v.size());
  std::size_t first = to, last = from;
  for (std::size_t i = from; i < to; ++i) {
    if (std::fabs(v[i]) > 1e-9f) {
      first = std::min(first, i);
      last = i + 1;
    }
  }
  return first < last ? std::make_pair(first, last) : std::make_pair<std::size_t, std::size_t>(0, 0);
}

void recordEvent(void* user, const zhdsp_stimuli_event* event) {
  static_cast<std::vector<std::pair<int, int>>*>(user)->emplace_back(event->event, event->channel);
}

TEST(StimuliMode, BuiltInSequencePlaysEveryOutputInTurnWithItsEvents) {
  Instance instance(unityConfig(), 3, 3, kRate, kBlock);
  ASSERT_TRUE(instance.ok());
  std::vector<std::pair<int, int>> events;
  ASSERT_EQ(zhdsp_stimuli_start(instance.get(), recordEvent, &events, nullptr, 0), 0);
  Player player(instance);
  const int entry = 5 * kRate + kRate / 2;  // the sweep, then half a second of silence
  const int blocks = (2 * kBlock + 4 * entry) / kBlock + 10;
  player.play(blocks);

  const std::vector<std::pair<int, int>> expected = {{0, 0}, {2, 0}, {4, 0}, {3, 0}, {2, 1}, {4, 1}, {3, 1},
                                                     {2, 2}, {4, 2}, {3, 2}, {2, 0}, {3, 0}, {1, 0}};
  EXPECT_EQ(events, expected);

  // Two silent blocks, then the sweep on outputs 0, 1, 2 and 0 again, one entry apart.
  const std::size_t start = 2 * kBlock;
  auto first = sounding(player.played[0], 0, start + entry);
  EXPECT_EQ(first.first, start + 1);  // the sweep starts at phase 0
  EXPECT_LE(first.second, start + 5 * kRate);
  EXPECT_GT(first.second, start + 5 * kRate - kRate / 100);
  for (int c = 1; c < 3; ++c) {
    auto s = sounding(player.played[c]);
    EXPECT_EQ(s.first, start + static_cast<std::size_t>(c) * entry + 1) << c;
    EXPECT_LE(s.second, start + static_cast<std::size_t>(c) * entry + 5 * kRate) << c;
  }
  auto again = sounding(player.played[0], start + entry);
  EXPECT_EQ(again.first, start + 3 * static_cast<std::size_t>(entry) + 1);
  // The sweep has unit amplitude and no fade-in.
  EXPECT_GT(rms(player.played[0], start, start + kRate), 0.69);

  zhdsp_stimuli_state state{};
  ASSERT_EQ(zhdsp_stimuli_watchdog(instance.get(), &state), 0);
  EXPECT_EQ(state.progress, 1.0f);
  EXPECT_EQ(state.channel, 0);
  // Finished: silence, and no further events.
  player.forget();
  player.play(10);
  EXPECT_EQ(sounding(player.played[0]).second, 0u);
  EXPECT_EQ(events.size(), expected.size());
}

TEST(StimuliMode, GivenSequenceAndProgressAsTheWatchdogReportsIt) {
  Instance instance(unityConfig(), 4, 4, kRate, kBlock);
  ASSERT_TRUE(instance.ok());
  const int32_t sequence[] = {3, 1};
  ASSERT_EQ(zhdsp_stimuli_start(instance.get(), nullptr, nullptr, sequence, 2), 0);
  zhdsp_stimuli_state state{};
  // Before the audio thread has taken the start, the state is that of its beginning.
  ASSERT_EQ(zhdsp_stimuli_watchdog(instance.get(), &state), 0);
  EXPECT_EQ(state.progress, 0.0f);
  EXPECT_EQ(state.channel, 3);
  Player player(instance);
  const int entry = 5 * kRate + kRate / 2;
  player.play((2 * kBlock + entry + entry / 2) / kBlock);
  ASSERT_EQ(zhdsp_stimuli_watchdog(instance.get(), &state), 0);
  EXPECT_EQ(state.channel, 1);
  EXPECT_NEAR(state.progress, 0.75, 0.01);
  EXPECT_NEAR(state.segment_position, 0.5, 0.02);
  EXPECT_EQ(sounding(player.played[0]).second, 0u);
  EXPECT_EQ(sounding(player.played[2]).second, 0u);
  EXPECT_EQ(sounding(player.played[3]).first, 2u * kBlock + 1);
}

TEST(StimuliMode, RefusedSequenceLeavesTheFilterLanePlaying) {
  Instance instance(unityConfig(), 3, 3, kRate, kBlock);
  ASSERT_TRUE(instance.ok());
  const int32_t naming_o[] = {0, 3};
  const int32_t negative[] = {-1};
  const int32_t too_long[] = {0, 1, 2, 0, 1};
  EXPECT_EQ(zhdsp_stimuli_start(instance.get(), nullptr, nullptr, naming_o, 2), 1);
  EXPECT_EQ(zhdsp_stimuli_start(instance.get(), nullptr, nullptr, negative, 1), 1);
  EXPECT_EQ(zhdsp_stimuli_start(instance.get(), nullptr, nullptr, too_long, 5), 1);
  EXPECT_EQ(zhdsp_stimuli_start(instance.get(), nullptr, nullptr, naming_o, 0), 1);
  EXPECT_EQ(zhdsp_stimuli_level_cal_start(instance.get(), 3), 1);
  EXPECT_EQ(zhdsp_stimuli_level_cal_start(instance.get(), -1), 1);
  Player player(instance);
  player.play(20);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(sounding(player.played[c]).second, 0u) << c;
  // A valid start afterwards plays.
  ASSERT_EQ(zhdsp_stimuli_start(instance.get(), nullptr, nullptr, naming_o, 1), 0);
  player.play(20);
  EXPECT_GT(sounding(player.played[0]).second, 0u);
}

TEST(StimuliMode, LevelCalibrationLoopsLowSweepOnSubwooferAndPinkNoiseElsewhere) {
  Io io(std::vector<zhdsp_input_group>{1, 2}, {ZHDSP_SPEAKER_FULL_RANGE, ZHDSP_SPEAKER_SUBWOOFER});
  Instance instance(unityConfig(), io, kRate, kBlock);
  ASSERT_TRUE(instance.ok());
  Player player(instance);

  ASSERT_EQ(zhdsp_stimuli_level_cal_start(instance.get(), 1), 0);
  player.play(2 * kRate / kBlock + 2);
  const std::vector<float>& sub = player.played[1];
  EXPECT_EQ(sounding(sub).first, static_cast<std::size_t>(kBlock) + 1);  // one silent block
  EXPECT_EQ(sounding(player.played[0]).second, 0u);
  // The 10..300 Hz sweep repeats every half second.
  const std::size_t period = kRate / 2;
  for (std::size_t i = kBlock; i < kBlock + period; ++i) ASSERT_NEAR(sub[i], sub[i + period], 1e-6) << i;
  // Nothing above the sweep's band: the largest step between samples stays far below a sine at 1 kHz.
  EXPECT_LT(zhdsp_test::largestStep(sub, kBlock + 1), 2.0 * M_PI * 320.0 / kRate);

  ASSERT_EQ(zhdsp_stimuli_level_cal_start(instance.get(), 0), 0);
  player.forget();
  player.play(kRate / kBlock);
  const std::vector<float>& noise = player.played[0];
  EXPECT_EQ(sounding(player.played[1]).second, 0u);
  std::size_t from = 4 * kBlock;
  EXPECT_GT(rms(noise, from, noise.size()), 0.01);
  bool periodic = true;
  for (std::size_t i = from; i < from + 1000; ++i) periodic = periodic && noise[i] == noise[i + period / 2];
  EXPECT_FALSE(periodic);
}

TEST(StimuliMode, WatchdogStopsAfterTwoSecondsWithoutPoll) {
  Instance instance(unityConfig(), 2, 2, kRate, kBlock);
  ASSERT_TRUE(instance.ok());
  std::vector<std::pair<int, int>> events;
  ASSERT_EQ(zhdsp_stimuli_start(instance.get(), recordEvent, &events, nullptr, 0), 0);
  Player player(instance);
  // Polled once a second, the stimuli keep playing (the sweep on output 0 lasts five seconds).
  for (int second = 0; second < 2; ++second) player.play(kRate / kBlock, false), player.play(1);
  ASSERT_EQ(events.back(), std::make_pair(4, 0));
  EXPECT_NE(player.played[0][player.played[0].size() - 1], 0.0f);

  player.forget();
  player.play(2 * kRate / kBlock + 10, false);
  EXPECT_EQ(events.back(), std::make_pair(1, -1));
  // Stopped more than two seconds after the last poll, and silent from the fade on.
  auto s = sounding(player.played[0]);
  EXPECT_GT(s.second, static_cast<std::size_t>(2 * kRate));
  EXPECT_LT(s.second, static_cast<std::size_t>(2 * kRate + 4 * kBlock));
  int fired = 0;
  for (auto& e : events) fired += e == std::make_pair(1, -1);
  EXPECT_EQ(fired, 1);
}

TEST(StimuliMode, StopFadesBackToTheFilterLane) {
  Instance instance(unityConfig(), 2, 2, kRate, kBlock);
  ASSERT_TRUE(instance.ok());
  ASSERT_EQ(zhdsp_stimuli_level_cal_start(instance.get(), 0), 0);
  Player player(instance);
  player.play(10);
  ASSERT_EQ(zhdsp_stimuli_stop(instance.get()), 0);
  player.forget();
  player.play(10);
  // One block of cross-fade, then the filter lane (silent inputs).
  auto s = sounding(player.played[0]);
  EXPECT_GT(s.second, 0u);
  EXPECT_LE(s.second, 2u * kBlock);
  // A second stop is refused while the first is pending, and a no-op once back.
  ASSERT_EQ(zhdsp_stimuli_level_cal_start(instance.get(), 0), 0);
  player.play(3);
  EXPECT_EQ(zhdsp_stimuli_stop(instance.get()), 0);
  EXPECT_EQ(zhdsp_stimuli_stop(instance.get()), 1);
  player.play(3);
  EXPECT_EQ(zhdsp_stimuli_stop(instance.get()), 0);
}

// Nominal RMS of the stimuli at 0 dB attenuation. The sweep is a full-scale sine. The pink noise is
// white noise 0.1 cos(phase), the phase uniform over (0, pi) (variance 0.1^2 / 2), through
// 0.1848 + sum g_k / (1 - p_k z^-1): its RMS is that deviation times the root of the filter's
// impulse-response energy, d^2 + 2 d sum g_k + sum_jk g_j g_k / (1 - p_j p_k).
const double kSweepRms = 1.0 / std::sqrt(2.0);

double pinkNoiseRms() {
  const double g[3] = {0.099046, 0.2965164, 1.0526913}, p[3] = {0.99765, 0.963, 0.57}, d = 0.1848;
  double energy = d * d;
  for (int j = 0; j < 3; ++j) {
    energy += 2.0 * d * g[j];
    for (int k = 0; k < 3; ++k) energy += g[j] * g[k] / (1.0 - p[j] * p[k]);
  }
  return 0.1 / std::sqrt(2.0) * std::sqrt(energy);
}

double toDb(double ratio) { return 20.0 * std::log10(ratio); }

TEST(StimuliMode, AttenuationSetsTheOutputLevel) {
  // The attenuated run against an unattenuated one of the same signal (pink noise on the full-range
  // output, the low sweep on the subwoofer), and the sweep and the pink noise against their nominal
  // levels.
  const float attenuations[] = {0.0f, 6.0f, 20.0f, 37.5f};
  Io io(std::vector<zhdsp_input_group>{1, 2}, {ZHDSP_SPEAKER_FULL_RANGE, ZHDSP_SPEAKER_SUBWOOFER});
  for (float atten : attenuations) {
    // Forty seconds: with its slowest filter pole at 0.99765 the noise's level needs that long to settle
    // within a few hundredths of a dB of the nominal one (ten seconds still miss it by about 0.2 dB); the
    // sweep is measured between 1 and 4 s, clear of its fade-out.
    Instance noise(unityConfig(), io, kRate, kBlock), sweep(unityConfig(), io, kRate, kBlock);
    ASSERT_EQ(zhdsp_stimuli_set_channel_atten(noise.get(), 0, atten), 0);
    ASSERT_EQ(zhdsp_stimuli_set_channel_atten(sweep.get(), 0, atten), 0);
    ASSERT_EQ(zhdsp_stimuli_level_cal_start(noise.get(), 0), 0);
    const int only_output_0[] = {0};
    ASSERT_EQ(zhdsp_stimuli_start(sweep.get(), nullptr, nullptr, only_output_0, 1), 0);
    Player n(noise), s(sweep);
    n.play(40 * kRate / kBlock);
    s.play(5 * kRate / kBlock);
    const std::vector<float>& x = n.played[0];
    const std::vector<float>& y = s.played[0];
    const double noise_db = toDb(rms(x, 2 * kBlock, x.size()));
    const double sweep_db = toDb(rms(y, 2 * kBlock + kRate, 2 * kBlock + 4 * kRate));
    EXPECT_NEAR(noise_db, toDb(pinkNoiseRms()) - atten, 0.1) << atten;
    EXPECT_NEAR(sweep_db, toDb(kSweepRms) - atten, 0.1) << atten;
  }
  for (int channel : {0, 1}) {
    for (float db : attenuations) {
      Instance reference(unityConfig(), io, kRate, kBlock);
      Instance attenuated(unityConfig(), io, kRate, kBlock);
      ASSERT_EQ(zhdsp_stimuli_set_channel_atten(attenuated.get(), channel, db), 0);
      Player a(reference), b(attenuated);
      ASSERT_EQ(zhdsp_stimuli_level_cal_start(reference.get(), channel), 0);
      ASSERT_EQ(zhdsp_stimuli_level_cal_start(attenuated.get(), channel), 0);
      a.play(kRate / kBlock);
      b.play(kRate / kBlock);
      const std::size_t from = 2 * kBlock;
      double measured = 20.0 * std::log10(rms(b.played[channel], from, b.played[channel].size()) /
                                          rms(a.played[channel], from, a.played[channel].size()));
      EXPECT_NEAR(measured, -db, 0.1) << channel << " " << db;
    }
  }
}

TEST(StimuliMode, AttenuationRangeAndReadBack) {
  Instance instance(unityConfig(), 2, 2, kRate, kBlock);
  ASSERT_TRUE(instance.ok());
  zhdsp* z = instance.get();
  float db = -1.0f;
  EXPECT_EQ(zhdsp_stimuli_get_channel_atten(z, 1, &db), 0);
  EXPECT_EQ(db, 0.0f);
  EXPECT_EQ(zhdsp_stimuli_set_channel_atten(z, 0, 6.0f), 0);
  EXPECT_EQ(zhdsp_stimuli_get_channel_atten(z, 0, &db), 0);
  EXPECT_NEAR(db, 6.0f, 1e-5);
  EXPECT_EQ(zhdsp_stimuli_set_channel_atten(z, 0, 100.0f), 0);
  EXPECT_EQ(zhdsp_stimuli_get_channel_atten(z, 0, &db), 0);
  EXPECT_NEAR(db, 100.0f, 1e-3);
  for (float bad : {100.5f, -0.1f, NAN, INFINITY}) EXPECT_EQ(zhdsp_stimuli_set_channel_atten(z, 0, bad), 3) << bad;
  EXPECT_EQ(zhdsp_stimuli_set_channel_atten(z, 2, 0.0f), 3);
  EXPECT_EQ(zhdsp_stimuli_set_channel_atten(z, -1, 0.0f), 3);
  EXPECT_EQ(zhdsp_stimuli_get_channel_atten(z, 2, &db), 3);
  EXPECT_EQ(zhdsp_stimuli_get_channel_atten(z, 0, nullptr), 3);
  EXPECT_EQ(zhdsp_stimuli_watchdog(z, nullptr), 3);

  zhdsp_stimuli_state state{};
  EXPECT_EQ(zhdsp_stimuli_start(nullptr, nullptr, nullptr, nullptr, 0), 6);
  EXPECT_EQ(zhdsp_stimuli_level_cal_start(nullptr, 0), 6);
  EXPECT_EQ(zhdsp_stimuli_watchdog(nullptr, &state), 6);
  EXPECT_EQ(zhdsp_stimuli_set_channel_atten(nullptr, 0, 0.0f), 6);
  EXPECT_EQ(zhdsp_stimuli_get_channel_atten(nullptr, 0, &db), 6);
  EXPECT_EQ(zhdsp_stimuli_stop(nullptr), 6);
}

// A direct-form biquad cascade in double precision.
std::vector<float> filter(const std::vector<float>& x, const zdsp_iir_section* s, int count) {
  std::vector<double> y(x.begin(), x.end());
  for (int k = 0; k < count; ++k) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : y) {
      double out = s[k].b0 * v + s[k].b1 * x1 + s[k].b2 * x2 - s[k].a1 * y1 - s[k].a2 * y2;
      x2 = x1, x1 = v, y2 = y1, y1 = out;
      v = out;
    }
  }
  return std::vector<float>(y.begin(), y.end());
}

TEST(StimuliMode, WeightedOutputsHearTheStimuliThroughTheWeightingBiquads) {
  // The formula reproduces the stored 48 kHz table, and moves with the rate.
  auto formula = [](int rate, zdsp_iir_section* s) {
    double e = 48000.0 / rate;
    s[0] = {static_cast<float>(-1.5994289422190302 * std::cos(1.5175211571037615 * e)), 0.63954324f, 1.008974f,
            static_cast<float>(static_cast<float>(-1.348780862138715 * std::cos(1.4288314129941873 * e)) * 1.008974),
            0.45888382f};
    s[1] = {static_cast<float>(-1.5567310646808297 * std::cos(0.6588031617472405 * e)), 0.6058529f, 1.0f,
            static_cast<float>(-1.5567310646808297 * std::cos(0.7645496072754773 * e)), 0.6058529f};
  };
  for (int rate : {44100, 48000, 96000, 192000}) {
    zdsp_iir_section got[2], want[2];
    zhdsp_stimuli_weighting(rate, got);
    formula(rate, want);
    for (int k = 0; k < 2; ++k) {
      EXPECT_FLOAT_EQ(got[k].a1, want[k].a1) << rate;
      EXPECT_FLOAT_EQ(got[k].b1, want[k].b1) << rate;
      EXPECT_EQ(got[k].a2, want[k].a2);
      EXPECT_EQ(got[k].b0, want[k].b0);
      EXPECT_EQ(got[k].b2, want[k].b2);
    }
  }

  for (int rate : {48000, 96000}) {
    Io plain(std::vector<zhdsp_input_group>{1, 2}, {ZHDSP_SPEAKER_FULL_RANGE, ZHDSP_SPEAKER_FULL_RANGE});
    Io weighted(std::vector<zhdsp_input_group>{1, 2}, {ZHDSP_SPEAKER_FULL_RANGE, ZHDSP_SPEAKER_WEIGHTED});
    const int block = rate == 48000 ? kBlock : 2 * kBlock;
    Instance a(unityConfig(), plain, rate, block), b(unityConfig(), weighted, rate, block);
    ASSERT_TRUE(a.ok() && b.ok());
    std::vector<std::vector<float>> silence(2, std::vector<float>(rate / 2 / block * block, 0.0f));
    ASSERT_EQ(zhdsp_stimuli_level_cal_start(a.get(), 1), 0);
    ASSERT_EQ(zhdsp_stimuli_level_cal_start(b.get(), 1), 0);
    auto x = a.run(silence, block)[1];
    auto y = b.run(silence, block)[1];
    zdsp_iir_section s[2];
    zhdsp_stimuli_weighting(rate, s);
    auto want = filter(x, s, 2);
    double error = 0.0, level = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      error = std::max(error, std::fabs(static_cast<double>(y[i]) - want[i]));
      level = std::max(level, std::fabs(static_cast<double>(want[i])));
    }
    EXPECT_LT(error, 1e-4 * level) << rate;

    EXPECT_GT(std::fabs(rms(y, block, y.size()) - rms(x, block, x.size())), 1e-3) << rate;
  }
}

TEST(StimuliMode, ProcessingNeverAllocates) {
  Instance instance(unityConfig(), 3, 3, kRate, kBlock);
  ASSERT_TRUE(instance.ok());
  Channels in(3, kBlock), out(3, kBlock);
  ASSERT_EQ(zhdsp_stimuli_start(instance.get(), nullptr, nullptr, nullptr, 0), 0);
  std::size_t seen = testsupport::countAllocations([&] {
    for (int b = 0; b < 200; ++b) instance.process(in, out, kBlock);
    zhdsp_stimuli_set_channel_atten(instance.get(), 0, 3.0f);
    zhdsp_stimuli_level_cal_start(instance.get(), 1);
    for (int b = 0; b < 50; ++b) instance.process(in, out, kBlock);
    zhdsp_stimuli_stop(instance.get());
    for (int b = 0; b < 5; ++b) instance.process(in, out, kBlock);
  });
  EXPECT_EQ(seen, 0u);
}

// Control threads start, stop, attenuate and poll while the audio thread plays (run under TSan).
TEST(StimuliMode, ControlCallsBesideProcessing) {
  Instance instance(unityConfig(), 4, 4, kRate, kBlock);
  ASSERT_TRUE(instance.ok());
  std::atomic<bool> done{false};
  std::thread audio([&] {
    Channels in(4, kBlock), out(4, kBlock);
    for (int b = 0; b < 3000 && !done.load(); ++b) {
      ASSERT_EQ(instance.process(in, out, kBlock), 0);
      for (int c = 0; c < 4; ++c) {
        for (int k = 0; k < kBlock; ++k) ASSERT_TRUE(std::fabs(out[c][k]) <= 1.5f);
      }
    }
  });
  std::vector<std::thread> control;
  for (int t = 0; t < 2; ++t) {
    control.emplace_back([&, t] {
      const int32_t sequence[] = {1, 2, 3};
      for (int i = 0; i < 300; ++i) {
        zhdsp_stimuli_state state{};
        EXPECT_EQ(zhdsp_stimuli_watchdog(instance.get(), &state), 0);
        EXPECT_TRUE(state.progress >= 0.0f && state.progress <= 1.0f);
        EXPECT_TRUE(state.channel >= 0 && state.channel < 4);
        zhdsp_stimuli_set_channel_atten(instance.get(), i % 4, static_cast<float>(i % 40));
        if (i % 50 == 10 + t) zhdsp_stimuli_start(instance.get(), nullptr, nullptr, sequence, 3);
        if (i % 50 == 30 + t) zhdsp_stimuli_level_cal_start(instance.get(), i % 4);
        if (i % 50 == 45) zhdsp_stimuli_stop(instance.get());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (auto& t : control) t.join();
  done = true;
  audio.join();
}

}  // namespace
