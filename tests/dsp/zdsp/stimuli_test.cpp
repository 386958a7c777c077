/*
 * Runs the stimulus generator alone and then behind the source that routes it to output channels.
 * The generator tests allocate through a heap, initialise with parameters or null for the
 * defaults, and pull samples until enough are collected. Sweeps are judged by local frequency and
 * level, pink noise by exact repetition and by its spectrum. The source tests first record one
 * generator period, then process blocks and compare the outputs with that recording sample by
 * sample. Errors arrive in three ways: as status numbers, as a heap that is no longer good, or as
 * an escape caught around processing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/AllocationCounter.h"
#include "processor_test_util.h"
#include "zdsp/zdsp_fft.h"
#include "zdsp/zdsp_stimuli.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::Heap;

// Only allocates; a test must still call init before it generates, and may init again with other
// parameters on the same allocation.
struct Generator {
  Heap heap;
  zdsp_stimuli_generator* g = nullptr;
  explicit Generator(int kind) { zdsp_stimuli_generator_alloc(heap.get(), &g, kind); }
};

// One call may deliver less than asked, because the generator stops at the end of a period, so the
// pieces are joined here. A result of 0 or less ends the loop instead of spinning forever; the
// rest of the vector then stays zero.
std::vector<float> generate(zdsp_stimuli_generator* g, int count) {
  std::vector<float> out(count);
  int done = 0;
  while (done < count) {
    int n = zdsp_stimuli_generator_generate(g, out.data() + done, count - done);
    if (n <= 0) break;
    done += n;
  }
  return out;
}

// Local frequency of a sinusoid around sample n from s[k - m] + s[k + m] = 2 cos(m w) s[k], in the
// least-squares sense over n - window .. n + window; m is chosen near a quarter period.
double localFrequency(const std::vector<float>& s, int n, double guess_hz, int window, double fs) {
  // Near a quarter period cos(m w) is close to 0, where acos magnifies errors least. A guess of
  // 11.02 Hz at 48 kHz gives m = 1089; close to half the sample rate the quotient is about 0.5,
  // and the lower bound keeps m at 1.
  int m = std::max(1, (int)std::lround(fs / (4 * guess_hz)));
  // Both s[k - m] and s[k + m] must stay inside the signal for the whole window. With n = 3000 and
  // m = 1089, a requested window of 2000 shrinks to 1911.
  window = std::min({window, n - m, (int)s.size() - 1 - n - m});
  double num = 0, den = 0;
  for (int k = n - window; k <= n + window; ++k) {
    num += (double)s[k] * ((double)s[k - m] + s[k + m]);
    den += 2.0 * s[k] * s[k];
  }
  // The quotient estimates cos(m w). The acos result lies in 0 to pi, so the answer is unambiguous
  // while m spans less than half a period, that is up to about twice the guessed frequency.
  return std::acos(num / den) / m * fs / (2 * M_PI);
}

TEST(StimuliSweep, DefaultSweepFollowsTheExponentialLaw) {
  Generator gen(ZDSP_STIMULI_LOG_SWEEP);
  ASSERT_EQ(zdsp_stimuli_generator_init(gen.g, ZDSP_STIMULI_LOG_SWEEP, nullptr), 0);
  const int length = 240000;
  const double fs = 48000, f1 = 10, f2 = 24000;
  EXPECT_EQ(zdsp_stimuli_generator_period_len(gen.g), length);
  EXPECT_EQ(zdsp_stimuli_generator_samples_remaining(gen.g), length);
  // The fade-out begins where the sweep reaches 23700 Hz.
  const int fade = (int)std::lround(std::log(23700 / f1) * length / std::log(f2 / f1));
  // ln(2370) / ln(2400) * 240000 rounds to 239612, which leaves 388 samples for the fade.
  EXPECT_EQ(gen.g->fade_start, fade);

  auto s = generate(gen.g, length);
  // Dividing by length - 1 puts exactly f2 on the last sample.
  auto law = [&](int n) { return f1 * std::exp(n * std::log(f2 / f1) / (length - 1)); };
  for (int n : {3000, 60000, length / 2, 200000, fade - 600}) {
    SCOPED_TRACE(n);
    const double expected = law(n);
    // About 20 periods, held between 200 and 2000 samples so that the sweep hardly moves within
    // the window. At half length the law gives about 490 Hz, hence 1959 samples.
    const int window = std::min(2000, std::max(200, (int)(20 * fs / expected)));
    EXPECT_NEAR(localFrequency(s, n, expected, window, fs) / expected, 1.0, 0.01);
  }
  // Full level up to the fade, down to nothing at the end, no fade-in.
  float before = 0, tail = 0;
  for (int n = fade - 2000; n < fade; ++n) before = std::fmax(before, std::fabs(s[n]));
  for (int n = length - 20; n < length; ++n) tail = std::fmax(tail, std::fabs(s[n]));
  EXPECT_GT(before, 0.99f);
  EXPECT_LT(tail, 0.01f);
  EXPECT_LT(std::fabs(s[length - 1]), 1e-4f);
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_GT(s[1200], 0.9f);  // a quarter period of the first 10 Hz cycle is at full level
}

TEST(StimuliSweep, ParametersAndPeriods) {
  Generator gen(ZDSP_STIMULI_LOG_SWEEP);
  struct Case {
    zdsp_stimuli_sweep_params p;
    int status;
  };
  const Case cases[] = {
      {{48000, 0, 0, 24001, 0}, 3},   // end above half the rate
      {{48000, 4799, 0, 0, 0}, 3},    // shorter than a tenth of a second
      {{48000, 4800, 0, 0, 0}, 0},    // exactly a tenth
      {{48000, 720001, 0, 0, 0}, 3},  // longer than 15 s
      {{22049, 0, 0, 0, 0}, 3},       // rate
      {{48000, 0, 500, 400, 0}, 3},   // start above end
      {{48000, 0, -5, 0, 0}, 3},      // negative start
      {{48000, 0, 10, 300, 300}, 3},  // fade as wide as the sweep
      {{48000, 0, 10, 300, 30}, 0},   // the short level-calibration sweep
      {{48000, 0, 10, 200, 0}, 3},    // default fade wider than the sweep
  };
  // One generator takes all the cases in turn, so a refused init must leave it fit for the next
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p.sample_rate << " " << c.p.length << " " << c.p.start_frequency << " "
                                    << c.p.end_frequency << " " << c.p.fade_width);
    EXPECT_EQ(zdsp_stimuli_generator_init(gen.g, ZDSP_STIMULI_LOG_SWEEP, &c.p), c.status);
  }

  // 1000 samples per call from a 2400-sample period: 1000, 1000, 400, then the next period.
  zdsp_stimuli_sweep_params p{22050, 2400, 0, 0, 0};
  ASSERT_EQ(zdsp_stimuli_generator_init(gen.g, ZDSP_STIMULI_LOG_SWEEP, &p), 0);
  std::vector<float> buffer(1000);
  std::vector<float> period;
  for (int expected : {1000, 1000, 400}) {
    EXPECT_EQ(zdsp_stimuli_generator_generate(gen.g, buffer.data(), 1000), expected);
    period.insert(period.end(), buffer.begin(), buffer.begin() + expected);
  }
  // At the end of a period the count goes straight back to the full length; it does not rest at 0.
  EXPECT_EQ(zdsp_stimuli_generator_samples_remaining(gen.g), 2400);
  EXPECT_EQ(zdsp_stimuli_generator_generate(gen.g, buffer.data(), 1000), 1000);
  EXPECT_EQ(std::vector<float>(buffer.begin(), buffer.end()),
            std::vector<float>(period.begin(), period.begin() + 1000));
  // Flushing 1000 samples into the period rewinds it, so 2400 remain and not 1400.
  EXPECT_EQ(zdsp_stimuli_generator_flush(gen.g), 0);
  EXPECT_EQ(zdsp_stimuli_generator_samples_remaining(gen.g), 2400);
  EXPECT_EQ(zdsp_stimuli_generator_generate(gen.g, buffer.data(), -1), 0);
  EXPECT_EQ(zdsp_stimuli_generator_generate(nullptr, buffer.data(), 10), 0);
}

TEST(StimuliGenerator, KindsAndParkMiller) {
  // Drops any message left by earlier tests, so the comparisons below see only their own.
  zdsp_test::takeLastError();
  for (auto [kind, text] : {std::pair<int, const char*>{1, "Stimuli: FD logsweep not supported yet"},
                            std::pair<int, const char*>{7, "Stimuli: Stimuli type not supported"}}) {
    Generator gen(kind);
    // The pointer is set even though the allocation is refused, so success has to be read from the
    // heap and not from the pointer.
    EXPECT_NE(gen.g, nullptr);
    EXPECT_FALSE(gen.heap.good());
    EXPECT_EQ(zdsp_test::takeLastError(), text);
  }
  Generator gen(ZDSP_STIMULI_PINK_NOISE);
  EXPECT_EQ(zdsp_stimuli_generator_init(gen.g, ZDSP_STIMULI_FD_LOG_SWEEP, nullptr), 12);
  EXPECT_EQ(zdsp_stimuli_generator_init(gen.g, 9, nullptr), 3);

  // The minimal standard's published check: from 1, the 10000th state is 1043618065.
  uint32_t state = 1;
  for (int k = 0; k < 10000; ++k) rand31pmc_next(&state);
  EXPECT_EQ(state, 1043618065u);
  uint32_t again = 1;
  // The state advances first and is mapped afterwards: the value is the cosine of the scaled new
  // state 16807, not of the seed 1.
  const float value = rand31pmc_ranf(&again);
  EXPECT_EQ(again, 16807u);
  EXPECT_FLOAT_EQ(value, std::cos(16807.0f * 1.4629181e-9f));
}

TEST(PinkNoise, PeriodicNoiseRepeatsExactly) {
  Generator gen(ZDSP_STIMULI_PINK_NOISE);
  zdsp_stimuli_noise_params periodic{48000, 4096};
  ASSERT_EQ(zdsp_stimuli_generator_init(gen.g, ZDSP_STIMULI_PINK_NOISE, &periodic), 0);
  auto s = generate(gen.g, 8192);
  EXPECT_EQ(std::vector<float>(s.begin(), s.begin() + 4096), std::vector<float>(s.begin() + 4096, s.end()));

  ASSERT_EQ(zdsp_stimuli_generator_init(gen.g, ZDSP_STIMULI_PINK_NOISE, nullptr), 0);
  auto c = generate(gen.g, 8192);
  EXPECT_NE(std::vector<float>(c.begin(), c.begin() + 4096), std::vector<float>(c.begin() + 4096, c.end()));

  // 3 and 4095 are not powers of two, -4 is negative and 1 is too short. A period of 2 passes
  // below, together with a rate of 0.
  for (int bad : {3, 1, -4, 4095}) {
    zdsp_stimuli_noise_params p{48000, bad};
    EXPECT_EQ(zdsp_stimuli_generator_init(gen.g, ZDSP_STIMULI_PINK_NOISE, &p), 3) << bad;
  }
  zdsp_stimuli_noise_params two{0, 2};
  EXPECT_EQ(zdsp_stimuli_generator_init(gen.g, ZDSP_STIMULI_PINK_NOISE, &two), 0);
}

// Welch's average of Hann-windowed 8192-point spectra; the power density per octave band falls
// 3 dB per octave from 62.5 Hz to 16 kHz, within the pinking filter's ripple.
TEST(PinkNoise, SpectrumFallsThreeDecibelsPerOctave) {
  Generator gen(ZDSP_STIMULI_PINK_NOISE);
  ASSERT_EQ(zdsp_stimuli_generator_init(gen.g, ZDSP_STIMULI_PINK_NOISE, nullptr), 0);
  const int n = 8192, segments = 192;
  // Segments overlap by half, so 192 of them need 193 half-lengths: the last one starts at 782336
  // and ends at 790528.
  auto s = generate(gen.g, n / 2 * (segments + 1));
  Heap heap;
  zdsp_fft* fft = nullptr;
  zdsp_fft_alloc(heap.get(), &fft, n, 0, ZDSP_FFT_REAL);
  ASSERT_EQ(zdsp_fft_init(fft, n, 0, ZDSP_FFT_REAL), 0);
  std::vector<double> power(n / 2 + 1, 0.0);
  // A real transform of n points yields n / 2 + 1 complex bins, stored as real and imaginary
  // pairs, hence n + 2 floats.
  std::vector<float> frame(n), bins(n + 2);
  for (int seg = 0; seg < segments; ++seg) {
    for (int k = 0; k < n; ++k) frame[k] = s[seg * n / 2 + k] * (float)(0.5 - 0.5 * std::cos(2 * M_PI * k / n));
    ASSERT_EQ(zdsp_fft_rforward(fft, frame.data(), bins.data()), 0);
    for (int k = 0; k <= n / 2; ++k)
      power[k] += (double)bins[2 * k] * bins[2 * k] + (double)bins[2 * k + 1] * bins[2 * k + 1];
  }
  std::vector<double> octave_db;
  for (double centre = 62.5; centre <= 16000; centre *= 2) {
    // The band reaches half an octave to either side of the centre. Bins are 5.86 Hz apart, so
    // 62.5 Hz covers bins 7 to 14 and 125 Hz starts at bin 15: hi is exclusive and neighbouring
    // bands share no bin.
    const int lo = (int)(centre / std::sqrt(2.0) * n / 48000), hi = (int)(centre * std::sqrt(2.0) * n / 48000);
    double sum = 0;
    for (int k = lo; k < hi; ++k) sum += power[k];
    // The mean per bin is a density. Pink noise has equal power in each octave while the number of
    // bins doubles, which gives the fall of 3 dB.
    octave_db.push_back(10 * std::log10(sum / (hi - lo)));
  }
  for (size_t i = 1; i < octave_db.size(); ++i) {
    EXPECT_NEAR(octave_db[i] - octave_db[i - 1], -3.0, 0.8) << "octave at " << 62.5 * (1 << i) << " Hz";
  }
  // Eight steps must add up to -24 dB within 1 dB, far tighter than eight single tolerances of 0.8
  // dB would allow.
  EXPECT_NEAR(octave_db.back() - octave_db.front(), -3.0 * (octave_db.size() - 1), 1.0);
}

struct Source {
  Heap heap;
  zdsp_stimuli_source* src = nullptr;
  explicit Source(int outputs) {
    zdsp_stimuli_source_alloc(heap.get(), &src, outputs);
    // EXPECT, because a fatal ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(zdsp_stimuli_source_init(src, outputs), 0);
  }
};

int processSource(zdsp_stimuli_source* s, float* const* outputs, int count, int frames) {
  zdsp_context ctx;
  // The first pass yields 0. An escape during processing comes back to this point with its status,
  // so the context has to be armed before the call and this frame must still be active while it
  // runs.
  int status = ZDSP_CONTEXT_SETJMP(&ctx);
  if (status != 0) return status;
  zdsp_stimuli_source_process(s, &ctx, outputs, count, frames);
  return 0;
}

TEST(StimuliSource, SequencePlaysEachOutputInTurn) {
  Generator gen(ZDSP_STIMULI_LOG_SWEEP);
  zdsp_stimuli_sweep_params p{22050, 2400, 0, 0, 0};
  ASSERT_EQ(zdsp_stimuli_generator_init(gen.g, ZDSP_STIMULI_LOG_SWEEP, &p), 0);
  auto period = generate(gen.g, 2400);

  Source source(3);
  const int32_t sequence[] = {2, 0};
  ASSERT_EQ(zdsp_stimuli_source_sequence(source.src, gen.g, sequence, 2, 2, 100), 0);
  // An entry is two periods plus the pause, 4900 samples. The extra 1000 samples let the test see
  // silence after the sequence has ended.
  const int entry = 2 * 2400 + 100, frames = 256, total = 2 * entry + 1000;
  std::vector<std::vector<float>> played(3, std::vector<float>(total, 0.0f));
  zdsp_test::Channels block(3, frames, 5.0f);
  std::vector<int> reported;
  float last_progress = -1;
  size_t allocations = 0;
  for (int b = 0; b + frames <= total; b += frames) {
    // Counts around the process call alone; the vectors that grow further down would otherwise
    // spoil the result.
    testsupport::AllocationCounter counter;
    ASSERT_EQ(processSource(source.src, block.ptrs(), 3, frames), 0);
    allocations += counter.stop();
    for (int c = 0; c < 3; ++c) std::copy(block[c], block[c] + frames, played[c].begin() + b);
    zdsp_stimuli_info info{};
    ASSERT_EQ(zdsp_stimuli_source_get_info(source.src, &info), 0);
    EXPECT_GE(info.progress, last_progress);
    last_progress = info.progress;
    reported.push_back(info.output);
  }
  EXPECT_EQ(allocations, 0u);
  for (int k = 0; k < 2 * 2400; ++k) {
    ASSERT_EQ(played[2][k], period[k % 2400]) << k;
    ASSERT_EQ(played[2][entry + k], 0.0f);
    ASSERT_EQ(played[0][entry + k], period[k % 2400]) << k;
    ASSERT_EQ(played[0][k], 0.0f);
  }
  const int blocks = (int)reported.size();
  for (int b = 0; b < blocks; ++b) {
    // The info is read after the block, so it describes the block's end. Block 18 ends at 4864 and
    // still reports output 2; block 19 ends at 5120 and reports 0, although it began on output 2.
    const int end = (b + 1) * frames;
    if (end < entry) {
      EXPECT_EQ(reported[b], 2) << b;
    } else if (end > entry && end < 2 * entry) {
      EXPECT_EQ(reported[b], 0) << b;
    }
  }
  for (int c = 0; c < 3; ++c) {
    for (int k = 2 * entry; k < blocks * frames; ++k) ASSERT_EQ(played[c][k], 0.0f) << c << " " << k;
  }
  EXPECT_EQ(last_progress, 1.0f);
  zdsp_stimuli_info info{};
  zdsp_stimuli_source_get_info(source.src, &info);
  EXPECT_EQ(info.entry_progress, 1.0f);
  EXPECT_EQ(info.output, 0);

  // Progress half-way through the first entry.
  ASSERT_EQ(zdsp_stimuli_source_flush(source.src), 0);
  // A block of zero frames is accepted and must not advance the position, or the progress values
  // below would not match.
  ASSERT_EQ(processSource(source.src, block.ptrs(), 3, 0), 0);
  // 49 blocks of 50 frames make 2450 samples, half of the first entry and a quarter of the
  // sequence.
  for (int k = 0; k < 2450 / 50; ++k) ASSERT_EQ(processSource(source.src, block.ptrs(), 3, 50), 0);
  zdsp_stimuli_source_get_info(source.src, &info);
  EXPECT_EQ(info.output, 2);
  EXPECT_FLOAT_EQ(info.entry_progress, 2450.0f / entry);
  EXPECT_FLOAT_EQ(info.progress, 2450.0f / (2 * entry));
}

TEST(StimuliSource, LoopAndRefusals) {
  Generator gen(ZDSP_STIMULI_LOG_SWEEP);
  zdsp_stimuli_sweep_params p{22050, 2400, 0, 0, 0};
  ASSERT_EQ(zdsp_stimuli_generator_init(gen.g, ZDSP_STIMULI_LOG_SWEEP, &p), 0);
  auto period = generate(gen.g, 2400);

  Source source(2);
  ASSERT_EQ(zdsp_stimuli_source_loop(source.src, gen.g, 1), 0);
  std::vector<float> looped;
  zdsp_test::Channels block(2, 1000);
  // 6000 samples are two and a half periods. The first period ends at 2400, inside the third
  // block, so the source has to join two periods within one block.
  for (int b = 0; b < 6; ++b) {
    ASSERT_EQ(processSource(source.src, block.ptrs(), 2, 1000), 0);
    looped.insert(looped.end(), block[1], block[1] + 1000);
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(block[0][k], 0.0f);
  }
  for (int k = 0; k < 6000; ++k) ASSERT_EQ(looped[k], period[k % 2400]) << k;
  // Starts non-zero so that the zeros below prove the fields were written. A loop reports no
  // progress, and output 0 even though it plays on output 1.
  zdsp_stimuli_info info{1, 1, 5};
  ASSERT_EQ(zdsp_stimuli_source_get_info(source.src, &info), 0);
  EXPECT_EQ(info.progress, 0.0f);
  EXPECT_EQ(info.entry_progress, 0.0f);
  EXPECT_EQ(info.output, 0);

  const int32_t too_long[] = {0, 1, 0, 1};
  const int32_t outside[] = {2};
  const int32_t fine[] = {0, 1, 0};
  EXPECT_EQ(zdsp_stimuli_source_sequence(source.src, gen.g, too_long, 4, 1, 0), 3);
  EXPECT_EQ(zdsp_stimuli_source_sequence(source.src, gen.g, outside, 1, 1, 0), 3);
  EXPECT_EQ(zdsp_stimuli_source_sequence(source.src, gen.g, fine, 3, 0, 0), 3);
  EXPECT_EQ(zdsp_stimuli_source_sequence(source.src, gen.g, fine, 3, 1, -1), 3);
  EXPECT_EQ(zdsp_stimuli_source_sequence(source.src, nullptr, fine, 3, 1, 0), 3);
  EXPECT_EQ(zdsp_stimuli_source_sequence(source.src, gen.g, fine, 3, 1, 0), 0);
  EXPECT_EQ(zdsp_stimuli_source_loop(source.src, gen.g, 2), 3);
  EXPECT_EQ(zdsp_stimuli_source_get_info(source.src, nullptr), 3);
  EXPECT_EQ(zdsp_stimuli_source_init(source.src, 3), 3);  // more outputs than allocated

  // Misuse while processing escapes with 3: no generator, other channel count, a null channel.
  ASSERT_EQ(zdsp_stimuli_source_init(source.src, 2), 0);
  EXPECT_EQ(processSource(source.src, block.ptrs(), 2, 64), 3);
  // Attaches a generator again, so each of the following calls has just its own fault to escape
  // on.
  ASSERT_EQ(zdsp_stimuli_source_loop(source.src, gen.g, 0), 0);
  EXPECT_EQ(processSource(source.src, block.ptrs(), 1, 64), 3);
  float* with_null[2] = {block[0], nullptr};
  EXPECT_EQ(processSource(source.src, with_null, 2, 64), 3);
  EXPECT_EQ(processSource(source.src, block.ptrs(), 2, -1), 3);
  zdsp_test::takeLastError();

  for (auto [outputs, text] : {std::pair<int, const char*>{0, "Stimuli: No outputs defined"}}) {
    Heap heap;
    zdsp_stimuli_source* s = nullptr;
    zdsp_stimuli_source_alloc(heap.get(), &s, outputs);
    EXPECT_FALSE(heap.good());
    EXPECT_EQ(zdsp_test::takeLastError(), text);
  }
  Heap heap;
  zdsp_stimuli_source_alloc(heap.get(), nullptr, 2);
  EXPECT_FALSE(heap.good());
  EXPECT_EQ(zdsp_test::takeLastError(), "Stimuli: ptr_me == NULL");
}

}  // namespace
