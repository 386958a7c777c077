// The runtime instance: creation and its refusals, block processing at the supported rates and
// host block sizes, input preparation, the output steps, the switches and their fades.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "zdsp/zdsp_coefficients.h"
#include "zhdsp_chain.h"
#include "zdsp_test_util.h"
#include "zhdsp_test_util.h"

namespace {

using zhdsp_test::Channels;
using zhdsp_test::defaultConfig;
using zhdsp_test::Instance;
using zhdsp_test::Io;

// Output level of an instance whose configuration leaves dsp_gain alone. Tests that compare
// samples with their input set dsp_gain to 1 instead.
constexpr float kDefaultGain = 0.316228f;

// The runtime block of a host: the smallest power of two not below rate / 500.
int runtimeBlock(int rate) {
  // The division drops the fraction: 44100 / 500 is 88 and gives 128, 96000 / 500 is 192 and gives
  // 256, 192000 / 500 is 384 and gives 512.
  int block = 1;
  while (block < rate / 500) block *= 2;
  return block;
}

// Each case spoils one thing in an otherwise valid set-up and checks status and text together,
// since several causes share a status: 3 for arguments and configurations, 4 for the rate, 2 for a
// chain whose channel counts do not fit.
TEST(RuntimeInstance, RefusesBadArgumentsWithStatusAndText) {
  struct Case {
    const char* name;
    int block;
    int rate;
    // Applied to a fresh default configuration, so no case sees the change of another.
    std::function<void(zhdsp_config&)> change;
    Io io;
    int status;
    std::string text;
  };
  auto same = [](zhdsp_config&) {};
  // 65 inputs with the LFE at index 64, the first index that a mask of 64 inputs cannot hold.
  Io lfe64(std::vector<zhdsp_input_group>(65, 1), std::vector<zhdsp_speaker_type>(65, 1));
  lfe64.groups[64] = ZHDSP_INPUT_GROUP_LFE;
  // 384, 0 and -64 fail as no power of two. 1024 is one and so gets past that check to the size
  // limit.
  const Case cases[] = {
      {"block 384", 384, 48000, same, Io(2, 2), 3, "Block size not a power of 2"},
      {"block 0", 0, 48000, same, Io(2, 2), 3, "Block size not a power of 2"},
      {"block -64", -64, 48000, same, Io(2, 2), 3, "Block size not a power of 2"},
      {"block 1024", 1024, 48000, same, Io(2, 2), 3, "Block size too large (max is 512)"},
      {"rate 50000", 128, 50000, same, Io(2, 2), 4, "Samplerate (50000) not supported"},
      {"rate 16000", 128, 16000, same, Io(2, 2), 4, "Samplerate (16000) not supported"},
      {"config", 128, 48000, [](zhdsp_config& c) { c.num_lanes = 0; }, Io(2, 2), 3, "ZHDSP config invalid"},
      {"no inputs", 128, 48000, same, Io(0, 2), 3, "ZHDSP io config invalid"},
      {"lfe beyond mask", 128, 48000, [](zhdsp_config& c) { c.lfe_boost = 1; }, lfe64, 3,
       "LFE input 64 beyond the first 64 inputs"},
      {"inputs differ from outputs", 128, 48000, same, Io(2, 3), 2, "chain: #in error, index = 0"},
      {"eq on more inputs than outputs", 128, 48000, [](zhdsp_config& c) { c.input_eq_num_sos = 2; }, Io(3, 2), 2,
       "chain: #in error, index = 0"},
  };
  for (const Case& c : cases) {
    zhdsp_config config = defaultConfig();
    c.change(config);
    Instance instance(config, c.io, c.rate, c.block);
    EXPECT_EQ(instance.allocStatus(), c.status) << c.name;
    EXPECT_EQ(instance.error(), c.text) << c.name;
  }
  // The other side of the size limit: 512 itself is accepted.
  Instance largest(defaultConfig(), 2, 2, 48000, 512);
  EXPECT_TRUE(largest.ok());
}

// Initialises the library before terminating it, so that the terminate call succeeds whichever
// test ran before.
TEST(RuntimeInstance, RefusesToAllocateBeforeTheLibraryIsInitialised) {
  zhdsp_test::ensureLibrary();
  ASSERT_EQ(zhdsp_lib_terminate(), 0);
  zdsp_malloc_allocator heap{};
  zdsp_allocator* allocator = zdsp_malloc_allocator_init(0, &heap);
  // Takes any text an earlier failure left, so the text read below belongs to this allocation.
  zhdsp_test::takeAllocatorError(allocator);
  Io io(2, 2);
  zhdsp_config config = defaultConfig();
  zhdsp* instance = nullptr;
  EXPECT_EQ(zhdsp_alloc(allocator, &instance, &config, &io.config, 48000, 48000, 128), 8);
  EXPECT_EQ(zhdsp_test::takeAllocatorError(allocator), "zhdsp_lib_init has not been called!");
  zdsp_malloc_allocator_free(&heap);
  // The library is shared by the whole test process; later tests need it initialised again.
  ASSERT_EQ(zhdsp_lib_init(nullptr), 0);
}

// What an impulse becomes in an instance without filters: the DSP gain times the impulse, or above
// 48000 Hz times the round trip of the sub-sampling split (the full-rate band is silent until a
// sub-sampling filter is loaded), centred on the reported latency.
std::vector<float> impulseResponse(int rate) {
  // How far the split lowers the rate: 44100 and 48000 are not split, 88200 and 96000 are halved,
  // 192000 is divided by four. Without a split the response is a single sample, whose centre is
  // index 0.
  int factor = rate <= 48000 ? 1 : rate <= 96000 ? 2 : 4;
  if (factor == 1) return {kDefaultGain};
  zdsp_test::Heap heap;
  float* taps = nullptr;
  int count = 0;
  // The last argument picks the filter for the factor: 0 for two, 1 for four. Its taps stand for
  // the whole round trip, down and up again.
  EXPECT_EQ(zdsp_coefficients_create_lp_filter(heap.get(), &taps, &count, factor == 2 ? 0 : 1), 0);
  std::vector<float> response(taps, taps + count);
  for (float& x : response) x *= kDefaultGain;
  return response;
}

// Silence stays silence and an impulse comes out as the response above, for every host block
// size the reframer is fed with.
TEST(RuntimeInstance, PassesSilenceAndImpulseAtEveryRateAndHostBlock) {
  // Every rate is run with every host block, each on a new instance with the reframer in front.
  // Silence goes first, so the impulses that follow in the same instance meet state that has only
  // seen zeros.
  struct Rate {
    int rate;
    int block;  // the runtime block: the smallest power of two not below rate / 500
    int split;  // round-trip delay of the sub-sampling split
  };
  const Rate rates[] = {{44100, 128, 0}, {48000, 128, 0}, {88200, 256, 38}, {96000, 256, 38}, {192000, 512, 90}};
  const int hostBlocks[] = {32, 64, 100, 128, 256, 441, 480, 512, 1024, 2048, 4096};
  for (const Rate& r : rates) {
    const std::vector<float> response = impulseResponse(r.rate);
    const int centre = static_cast<int>(response.size() / 2);
    for (int host : hostBlocks) {
      zhdsp_config config = defaultConfig();
      // Host blocks such as 100 or 441 are no runtime block; the reframer collects them, at the
      // price of one runtime block of latency.
      config.use_reframer = 1;
      ASSERT_EQ(runtimeBlock(r.rate), r.block);
      Instance instance(config, 3, 3, r.rate, r.block);
      ASSERT_TRUE(instance.ok()) << r.rate << "/" << host << ": " << instance.error();
      zhdsp_runtime_params params{};
      ASSERT_EQ(zhdsp_runtime_parameters(instance.get(), &params), 0);
      EXPECT_EQ(params.block_size, r.block);
      const int latency = zhdsp_get_latency(instance.get());
      // The reframer's block plus the split's round trip: 256 + 38 = 294 samples at 96000 Hz, 128
      // + 0 at 48000.
      EXPECT_EQ(latency, r.block + r.split) << r.rate << "/" << host;

      // A whole number of host blocks, always longer than 12288 samples: 386 blocks of 32 make
      // 12352, 29 of 441 make 12789. That leaves room for the last impulse at 4321 together with
      // the latency and the response's tail.
      const std::size_t length = static_cast<std::size_t>(host) * (12288 / host + 2);
      std::vector<std::vector<float>> silence(3, std::vector<float>(length, 0.0f));
      for (const auto& channel : instance.run(silence, host)) {
        // A largest and a smallest sample of zero together prove that all samples are zero.
        EXPECT_EQ(*std::max_element(channel.begin(), channel.end()), 0.0f);
        EXPECT_EQ(*std::min_element(channel.begin(), channel.end()), 0.0f);
      }
      std::vector<std::vector<float>> impulses(3, std::vector<float>(length, 0.0f));
      // A different position in each channel shows up swapped channels. 4321 is odd and so lies
      // off the decimation grid of either factor, while 0 and 1000 lie on both.
      const int at[3] = {0, 1000, 4321};
      for (int c = 0; c < 3; ++c) impulses[c][at[c]] = 1.0f;
      auto out = instance.run(impulses, host);
      for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < static_cast<int>(length); ++k) {
          // Maps an output sample to a tap so that the response's centre falls on impulse plus
          // latency. At 48000 Hz the impulse at 1000 is expected at k = 1128, where tap is 0; any
          // k outside the response must be silent.
          int tap = k - (at[c] + latency) + centre;
          float expected = tap >= 0 && tap < static_cast<int>(response.size()) ? response[tap] : 0.0f;
          // Off the decimation grid the split's round trip differs by its aliasing (below -80 dB).
          ASSERT_NEAR(out[c][k], expected, r.split > 0 ? 5e-5f : 1e-7f)
              << r.rate << "/" << host << " channel " << c << " sample " << k;
        }
      }
    }
  }
}

// Without the reframer the frame count has to equal the runtime block. A wrong count leaves
// processing through the context with status 6, and the instance must still work afterwards.
TEST(RuntimeInstance, WrongFrameCountEscapesWithoutReframer) {
  Instance instance(defaultConfig(), 2, 2, 48000, 128);
  ASSERT_TRUE(instance.ok());
  // The outputs start at 7 so that a single written sample would show.
  Channels in(2, 256, 0.5f), out(2, 256, 7.0f);
  // Empties the error text kept for the null allocator, which is where the escape leaves its
  // message.
  zhdsp_test::takeAllocatorError(nullptr);
  EXPECT_EQ(instance.process(in, out, 64), 6);
  char text[ZDSP_ERROR_TEXT_SIZE];
  zdsp_allocator_get_last_error(nullptr, text, sizeof text);
  // rfind with position 0 tests the beginning only: the text must start with the prefix.
  EXPECT_EQ(std::string(text).rfind("process:", 0), 0u) << text;
  EXPECT_EQ(out[0][0], 7.0f) << "escaped before touching a buffer";
  // The same instance takes a correct block right after the escape.
  EXPECT_EQ(instance.process(in, out, 128), 0);
  EXPECT_EQ(zhdsp_get_latency(instance.get()), 0);
}

// A missing array counts as all of its channels missing. Absent inputs are read as silence, and
// the result for an absent output is dropped while its neighbours are delivered.
TEST(RuntimeInstance, AbsentArraysAndChannelsReadSilenceAndWriteScratch) {
  zhdsp_config config = defaultConfig();
  // With unit gain the outputs can be compared exactly.
  config.dsp_gain = 1.0f;
  Instance instance(config, 3, 3, 48000, 128);
  ASSERT_TRUE(instance.ok());
  // Filled with 9, so the zeros found below must have been written by the call.
  Channels out(3, 128, 9.0f);
  EXPECT_EQ(instance.process(nullptr, out.ptrs(), 128), 0);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(*std::max_element(out[c], out[c] + 128), 0.0f);

  Channels in(3, 128);
  // Channels get 0.25, 0.5 and 0.75, so a result that slipped into a neighbouring channel could be
  // told apart.
  for (int c = 0; c < 3; ++c) std::fill(in[c], in[c] + 128, 0.25f * (c + 1));
  float* inputs[3] = {in[0], nullptr, in[2]};
  float* outputs[3] = {out[0], nullptr, out[2]};
  EXPECT_EQ(instance.process(inputs, outputs, 128), 0);
  EXPECT_EQ(out[0][5], 0.25f);
  EXPECT_EQ(out[2][5], 0.75f);
  EXPECT_EQ(instance.process(in.ptrs(), nullptr, 128), 0);
}

// Only the input in the LFE group is raised; the inputs on either side of it pass at unit gain.
TEST(RuntimeInstance, BoostsLfeInputsWithoutWritingTheCallersBuffer) {
  zhdsp_config config = defaultConfig();
  config.lfe_boost = 1;
  config.dsp_gain = 1.0f;
  Instance instance(config, Io({1, ZHDSP_INPUT_GROUP_LFE, 2}, {1, 2, 1}), 48000, 128);
  ASSERT_TRUE(instance.ok()) << instance.error();
  Channels in(3, 128, 0.1f), out(3, 128);
  ASSERT_EQ(instance.process(in, out, 128), 0);
  EXPECT_EQ(out[0][7], 0.1f);
  EXPECT_FLOAT_EQ(out[1][7], 0.1f * ZHDSP_LFE_BOOST);
  EXPECT_EQ(out[2][7], 0.1f);
  // The host owns the input buffers, so the boost has to be applied to a copy.
  EXPECT_EQ(in[1][7], 0.1f);
}

TEST(RuntimeInstance, AppliesDspGainAndClamp) {
  struct Case {
    float gain;
    bool clamp;
    float in;
    float out;
  };
  // The clamp comes after the gain: 3.0 at gain 0.5 is 1.5 and is held at 1.0, whereas clamping
  // first would give 0.5. Without the clamp 1.5 passes unchanged.
  const Case cases[] = {{1.0f, false, 1.5f, 1.5f}, {0.5f, false, 0.7f, 0.35f},
                        {1.0f, true, 1.5f, 1.0f},  {1.0f, true, -2.0f, -1.0f},
                        {0.5f, true, 3.0f, 1.0f},  {1.0f, false, 0.123456789f, 0.123456789f}};
  for (const Case& c : cases) {
    zhdsp_config config = defaultConfig();
    config.dsp_gain = c.gain;
    config.clamp_output = c.clamp;
    Instance instance(config, 2, 2, 48000, 64);
    ASSERT_TRUE(instance.ok());
    Channels in(2, 64, c.in), out(2, 64);
    ASSERT_EQ(instance.process(in, out, 64), 0);
    EXPECT_EQ(out[1][10], c.out) << c.gain << " " << c.clamp << " " << c.in;
  }
}

// Without filter chain the filter lane is silent while the global bypass copies the inputs: the
// switch is audible and each change fades within the block after the call.
TEST(RuntimeInstance, GlobalBypassFadesInTheNextBlockAndReportsNoLatency) {
  zhdsp_config config = defaultConfig();
  config.without_filter_chain = 1;
  config.dsp_gain = 1.0f;
  Instance instance(config, 2, 2, 48000, 64);
  ASSERT_TRUE(instance.ok());
  Channels in(2, 64, 0.5f), out(2, 64);
  // One block with the instance still enabled, to show the silence from which the fade below
  // starts.
  ASSERT_EQ(instance.process(in, out, 64), 0);
  EXPECT_EQ(out[0][63], 0.0f);

  ASSERT_EQ(zhdsp_enable(instance.get(), 0), 0);
  uint8_t enabled = 1;
  ASSERT_EQ(zhdsp_is_enabled(instance.get(), &enabled), 0);
  EXPECT_EQ(enabled, 0);
  // Switch and latency answer for the request at once, before any block has carried out the fade.
  EXPECT_EQ(zhdsp_get_latency(instance.get()), 0);
  ASSERT_EQ(instance.process(in, out, 64), 0);  // the fade to the pass-through copy
  // The fade starts exactly at the old lane's silence, so the first sample has no step. Sample 40
  // lies strictly between the two levels, and the loop checks that the level never falls on the
  // way.
  EXPECT_EQ(out[0][0], 0.0f);
  EXPECT_GT(out[0][40], 0.0f);
  EXPECT_LT(out[0][40], 0.5f);
  for (int k = 1; k < 64; ++k) EXPECT_GE(out[0][k], out[0][k - 1]);
  ASSERT_EQ(instance.process(in, out, 64), 0);
  for (int k = 0; k < 64; ++k) ASSERT_EQ(out[0][k], 0.5f);

  // Off and on again before the next block: nothing changes.
  zhdsp_enable(instance.get(), 1);
  // Requests between two blocks are not queued up; the one standing when the block starts counts,
  // and it matches what already plays.
  zhdsp_enable(instance.get(), 0);
  ASSERT_EQ(instance.process(in, out, 64), 0);
  for (int k = 0; k < 64; ++k) ASSERT_EQ(out[0][k], 0.5f);

  zhdsp_enable(instance.get(), 1);
  ASSERT_EQ(instance.process(in, out, 64), 0);  // the fade back to the silent lane
  // The mirror image of the first fade: it begins at the full pass-through level and is almost
  // silent by the last of the 64 samples. The next block is entirely in the silent lane.
  EXPECT_EQ(out[0][0], 0.5f);
  EXPECT_LT(out[0][63], 0.01f);
  ASSERT_EQ(instance.process(in, out, 64), 0);
  EXPECT_EQ(out[0][0], 0.0f);
}

// The statuses differ by cause: 3 for a null argument, 5 for a stage the configuration did not
// build, 1 for switching a sub-sampling split that this rate does not have.
TEST(RuntimeInstance, StageSwitchesAnswerForTheStagesTheConfigurationBuilt) {
  zhdsp_test::ensureLibrary();
  // Neither 0 nor 1, so a value read back later must have been written by the call.
  uint8_t enabled = 9;
  EXPECT_EQ(zhdsp_enable(nullptr, 1), 3);
  EXPECT_EQ(zhdsp_is_enabled(nullptr, &enabled), 3);
  EXPECT_EQ(zhdsp_drc_enable(nullptr, 1), 3);
  EXPECT_EQ(zhdsp_eq_enable(nullptr, 1), 3);
  EXPECT_EQ(zhdsp_tq_enable(nullptr, 1), 3);

  Instance plain(defaultConfig(), 2, 2, 48000, 128);
  ASSERT_TRUE(plain.ok());
  // The room correction switch works before any filter has been loaded.
  EXPECT_EQ(zhdsp_drc_enable(plain.get(), 1), 0);
  EXPECT_EQ(zhdsp_drc_is_enabled(plain.get(), &enabled), 0);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(zhdsp_drc_is_enabled(plain.get(), nullptr), 3);
  EXPECT_EQ(zhdsp_eq_enable(plain.get(), 1), 5);
  EXPECT_EQ(zhdsp_eq_is_enabled(plain.get(), &enabled), 5);
  EXPECT_EQ(zhdsp_tq_enable(plain.get(), 1), 5);
  EXPECT_EQ(zhdsp_tq_is_enabled(plain.get(), &enabled), 5);
  EXPECT_EQ(zhdsp_sub_sampling_enable(plain.get(), 1), 1);
  EXPECT_EQ(zhdsp_sub_sampling_is_enabled(plain.get(), nullptr), 3);

  zhdsp_config config = defaultConfig();
  config.input_eq_num_sos = 2;
  config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_IIR;
  Instance staged(config, Io({1, 2}, {1, 1, 2}), 48000, 128);  // a subwoofer: every Teltra section valid
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(zhdsp_eq_is_enabled(staged.get(), &enabled), 0);
  // The input EQ starts switched off even though the configuration built it.
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(zhdsp_eq_enable(staged.get(), 1), 0);
  EXPECT_EQ(zhdsp_tq_enable(staged.get(), 1), 0);
  EXPECT_EQ(zhdsp_tq_is_enabled(staged.get(), &enabled), 0);
  EXPECT_EQ(enabled, 1);

  config = defaultConfig();
  config.without_filter_chain = 1;
  Instance bare(config, 2, 2, 48000, 128);
  ASSERT_TRUE(bare.ok());
  // With no filter chain at all the room correction switch answers 3, while the EQ and delay
  // switches keep answering 5.
  EXPECT_EQ(zhdsp_drc_enable(bare.get(), 1), 3);
  EXPECT_EQ(zhdsp_drc_is_enabled(bare.get(), &enabled), 3);
  EXPECT_EQ(zhdsp_eq_enable(bare.get(), 1), 5);
  EXPECT_EQ(zhdsp_delay_enable(bare.get(), 1), 5);
}

TEST(RuntimeInstance, ReportsItsParametersConfigAndUserData) {
  zhdsp_config config = defaultConfig();
  // Makes the reframer the outermost processor, which the id check below relies on.
  config.use_reframer = 1;
  config.nominal_sample_rate = 44100;
  Instance instance(config, 4, 4, 44100, 128);
  ASSERT_TRUE(instance.ok());
  zhdsp_runtime_params params{};
  ASSERT_EQ(zhdsp_runtime_parameters(instance.get(), &params), 0);
  EXPECT_EQ(params.sample_rate, 44100);
  EXPECT_EQ(params.block_size, 128);
  EXPECT_EQ(params.num_inputs, 4);
  EXPECT_EQ(params.num_outputs, 4);
  zhdsp_config copy{};
  ASSERT_EQ(zhdsp_rt_get_zhdsp_config(instance.get(), &copy), 0);
  EXPECT_EQ(copy.nominal_sample_rate, 44100);
  EXPECT_EQ(copy.use_reframer, 1);
  zdsp_processor* processor = zhdsp_rt_get_processor(instance.get());
  ASSERT_NE(processor, nullptr);
  EXPECT_EQ(zdsp_processor_get_id(processor), ZDSP_ID_REFRAMER_PROCESSOR);
  EXPECT_EQ(zhdsp_rt_get_processor(nullptr), nullptr);
  // Only the address matters: the instance hands back the pointer it was given.
  int marker = 0;
  void* user = nullptr;
  EXPECT_EQ(zhdsp_set_userdata(instance.get(), &marker), 0);
  EXPECT_EQ(zhdsp_get_userdata(instance.get(), &user), 0);
  EXPECT_EQ(user, &marker);
  EXPECT_EQ(zhdsp_get_userdata(instance.get(), nullptr), 3);
  EXPECT_EQ(zhdsp_runtime_parameters(nullptr, &params), 3);
  EXPECT_EQ(zhdsp_rt_get_zhdsp_config(instance.get(), nullptr), 3);
  EXPECT_EQ(zhdsp_destroy(instance.get()), 0);
}

// The two-pass build (measure, then carve exact banks) gives the same instance as the heap.
TEST(RuntimeInstance, BuildsInTwoPassesLikeOnTheHeap) {
  zhdsp_test::ensureLibrary();
  zhdsp_config config = defaultConfig();
  config.input_eq_num_sos = 2;
  config.has_input_delay_gain = 1;
  config.use_reframer = 1;
  config.lfe_boost = 1;
  Io io({1, 2, ZHDSP_INPUT_GROUP_LFE, 3}, {1, 1, 2, 1});
  // The callback runs once per pass, so `instance` is assigned anew and the last pass decides what
  // it points to. Initialising waits until the memory has been carved.
  zdsp_test::TwoPass passes;
  zhdsp* instance = nullptr;
  ASSERT_TRUE(passes.build([&](zdsp_allocator* a) {
    ASSERT_EQ(zhdsp_alloc(a, &instance, &config, &io.config, 48000, 48000, 128), 0);
  })) << passes.error();
  ASSERT_EQ(zhdsp_init(instance, &config, &io.config, 48000, 48000, 128), 0);
  Instance heap(config, io, 48000, 128);
  ASSERT_TRUE(heap.ok());
  zhdsp_eq_enable(instance, 1);
  zhdsp_eq_enable(heap.get(), 1);
  // Both instances get the same shelf, so the comparison covers an EQ that changes the signal and
  // not just one that is switched on.
  zdsp_iir_section shelf;
  zhdsp_eq_create_lo_shelf(4.0f, 48000, &shelf);
  zhdsp_eq_set_coefficients(instance, 0, 0, 1, &shelf);
  zhdsp_eq_set_coefficients(heap.get(), 0, 0, 1, &shelf);
  std::vector<std::vector<float>> signal;
  // Each channel has a seed of its own, 10 to 13; both instances read the same samples.
  for (int c = 0; c < 4; ++c) signal.push_back(zdsp_test::randomSignal(4000, 10 + c, 0.5f));
  Channels in(4, 200), a(4, 200), b(4, 200);
  // 20 calls of 200 frames. As the runtime block is 128, the reframer's state is compared too.
  for (int at = 0; at + 200 <= 4000; at += 200) {
    for (int c = 0; c < 4; ++c) std::copy(signal[c].begin() + at, signal[c].begin() + at + 200, in[c]);
    ASSERT_EQ(zhdsp_test::processBlock(instance, in.ptrs(), a.ptrs(), 200), 0);
    ASSERT_EQ(heap.process(in, b, 200), 0);
    for (int c = 0; c < 4; ++c) {
      // Exact equality: both instances do the same arithmetic, so where their memory came from may
      // not change a bit.
      for (int k = 0; k < 200; ++k) ASSERT_EQ(a[c][k], b[c][k]) << "channel " << c << " at " << at + k;
    }
  }
}

// Every switch, delay and gain change while a sine plays: no output step beyond the sine's own
// largest step (with a small allowance for the fades' own slope), and no allocation.
TEST(RuntimeInstance, SwitchingWhileASinePlaysMakesNoStepAndNoAllocation) {
  // The last change comes at block 302, which leaves nearly a hundred blocks for its fade to
  // finish.
  const int rate = 48000, block = 128, blocks = 400;
  zhdsp_config config = defaultConfig();
  config.input_eq_num_sos = 2;
  config.maximum_delay_ms = 100.0f;
  Instance instance(config, 2, 2, rate, block);
  ASSERT_TRUE(instance.ok()) << instance.error();
  zhdsp* rt = instance.get();
  const double amplitude = 0.5, frequency = 997.0;
  std::vector<float> tone = zhdsp_test::sine(static_cast<std::size_t>(block) * blocks, frequency, rate, amplitude);
  std::vector<float> out0;
  // Reserved in advance, because growing this vector inside the loop would be counted as an
  // allocation.
  out0.reserve(tone.size());
  Channels in(2, block), out(2, block);
  zdsp_iir_section lo, hi;
  zhdsp_eq_create_lo_shelf(6.0f, rate, &lo);
  zhdsp_eq_create_hi_shelf(-3.0f, rate, &hi);

  // Starts after all set-up, so it sees just the setters and the processing.
  zdsp_test::AllocationCounter counter;
  for (int b = 0; b < blocks; ++b) {
    switch (b) {
      case 10:
        zhdsp_enable(rt, 0);
        break;
      case 20:
        zhdsp_enable(rt, 1);
        break;
      case 30:
        zhdsp_eq_enable(rt, 1);
        break;
      case 40:
        // Two bands change between the same two blocks while the EQ is audible.
        zhdsp_eq_set_coefficients(rt, 0, 0, 1, &lo);
        zhdsp_eq_set_coefficients(rt, 0, 1, 1, &hi);
        break;
      case 60:
        zhdsp_delay_enable(rt, 1);
        break;
      case 70:
        zhdsp_delay_set(rt, 0, 2.5f);
        break;
      case 80:
        zhdsp_delay_set(rt, 0, 0.3f);
        break;
      case 90:
        zhdsp_gain_enable(rt, 1);
        break;
      case 100:
        zhdsp_gain_set(rt, 0, -6.0f);
        break;
      case 110:
        // Gain and delay of the same channel change together, so their transitions overlap.
        zhdsp_gain_set(rt, 0, 3.0f);
        zhdsp_delay_set(rt, 0, 7.0f);
        break;
      case 120:
        // Both stages are switched off with settings in force and come back on at block 130 with a
        // new gain.
        zhdsp_delay_enable(rt, 0);
        zhdsp_gain_enable(rt, 0);
        break;
      case 130:
        zhdsp_delay_enable(rt, 1);
        zhdsp_gain_enable(rt, 1);
        zhdsp_gain_set(rt, 0, -2.0f);
        break;
      case 140:
        zhdsp_eq_enable(rt, 0);
        break;
      case 200:
        zhdsp_drc_enable(rt, 1);
        break;  // no filter loaded: fades to silence
      case 260:
        zhdsp_drc_enable(rt, 0);
        break;
      case 300:
        // Two stages start their fades in the same block.
        zhdsp_drc_enable(rt, 1);
        zhdsp_eq_enable(rt, 1);
        break;
      case 302:
        zhdsp_drc_enable(rt, 0);
        break;  // reversed in the middle of its fade
      default:
        break;
    }
    std::copy(tone.begin() + b * block, tone.begin() + (b + 1) * block, in[0]);
    std::copy(tone.begin() + b * block, tone.begin() + (b + 1) * block, in[1]);
    ASSERT_EQ(instance.process(in, out, block), 0);
    // One output is enough: the delays, gains and EQ bands above are all set for channel 0.
    out0.insert(out0.end(), out[0], out[0] + block);
  }
  // Read before the checks below, whose failure messages could allocate.
  EXPECT_EQ(counter.stop(), 0u);
  // The largest gain along the way is the +6 dB shelf at the tone (under 1 dB there) and +3 dB.
  const double ownStep = amplitude * 2.0 * M_PI * frequency / rate;
  // In numbers: the sine's own step is 0.5 * 2 pi * 997 / 48000, about 0.065. The default gain
  // brings it to 0.021, the 4 dB to 0.033 and the allowance of 1.2 to about 0.039.
  const double bound = ownStep * kDefaultGain * std::pow(10.0, 4.0 / 20.0) * 1.2;
  for (std::size_t i = 1; i < out0.size(); ++i) {
    ASSERT_LT(std::fabs(out0[i] - out0[i - 1]), bound) << "block " << i / block << " sample " << i % block;
  }
}

// A stage's enable switch block by block while a sine plays through the filter chain. The input EQ
// stage's lane inverts the polarity, so every fade between it and the pass-through bypass is the
// largest a fade can be. Another party's request still pending (a filter load opening or
// committing) makes the switch keep its state and try again on the next block.
TEST(StageSwitch, StepsThroughEveryStateWithoutAStep) {
  const int rate = 48000, block = 128, blocks = 140;
  zhdsp_test::ensureLibrary();
  zhdsp_config config = defaultConfig();
  config.input_eq_num_sos = 1;
  Io io(2, 2);
  zdsp_test::Heap heap;
  zhdsp_chain* chain = nullptr;
  zhdsp_chain_alloc(heap.get(), &chain, &config, &io.config, 2, rate, block);
  ASSERT_TRUE(heap.good());
  ASSERT_EQ(zhdsp_chain_init(chain, &config, &io.config, 2, rate, block), 0);
  // All coefficients but the direct gain are zero, so the band has no memory and its output is the
  // input times -1.
  const zdsp_iir_section invert{0.0f, 0.0f, -1.0f, 0.0f, 0.0f};
  for (int c = 0; c < 2; ++c)
    ASSERT_EQ(zhdsp_eq_processor_set_band(zhdsp_chain_get_eq_processor(chain), 0, c, 0, &invert), 0);
  zhdsp_xfader_stage* stage = zhdsp_chain_get_stage(chain, ZHDSP_STAGE_INPUT_EQ);
  ASSERT_NE(stage, nullptr);
  // Read before the first block, as that block already moves the switch on.
  EXPECT_EQ(zhdsp_xfader_stage_get_state(stage), ZHDSP_XFADER_START);

  enum Action { kNone, kEnable, kDisable, kEnableAndDisable, kEnableWhileACommitIsPending, kDisableWhileALoadOpens };
  // Rows must be in rising order of block, since the loop waits for one row at a time. Blocks
  // without a row expect the state of the last one.
  struct Row {
    int block;
    Action action;  // before the block
    int state;      // after it
  };
  // ACTIVE and BYPASSED say that the request was taken, not that the fade is over. A fade lasts
  // 1024 samples, eight blocks, yet an enable at block 2 reads ENTERING there and ACTIVE after
  // block 3. So the disable at 53 meets the fade begun at 50. At 80 and 110 another request is in
  // the way, and each change starts one block later.
  const Row rows[] = {
      {0, kNone, ZHDSP_XFADER_BYPASSED},  // start: the request follows the enabled byte (0)
      {2, kEnable, ZHDSP_XFADER_ENTERING},
      {3, kNone, ZHDSP_XFADER_ACTIVE},
      {20, kDisable, ZHDSP_XFADER_LEAVING},
      {21, kNone, ZHDSP_XFADER_BYPASSED},
      {40, kEnableAndDisable, ZHDSP_XFADER_BYPASSED},
      {50, kEnable, ZHDSP_XFADER_ENTERING},
      {51, kNone, ZHDSP_XFADER_ACTIVE},
      {53, kDisable, ZHDSP_XFADER_LEAVING},  // in the middle of the fade in
      {54, kNone, ZHDSP_XFADER_BYPASSED},
      {80, kEnableWhileACommitIsPending, ZHDSP_XFADER_BYPASSED},
      {81, kNone, ZHDSP_XFADER_ENTERING},
      {82, kNone, ZHDSP_XFADER_ACTIVE},
      {110, kDisableWhileALoadOpens, ZHDSP_XFADER_ACTIVE},
      {111, kNone, ZHDSP_XFADER_LEAVING},
      {112, kNone, ZHDSP_XFADER_BYPASSED},
  };
  // Steady stretches: +1 the input passes, -1 the inverting lane plays.
  struct Steady {
    // Blocks from `from` up to, but not including, `to`.
    int from, to, sign;
  };
  // The gaps leave the eight blocks of each fade some room: the disable at 20 is judged again from
  // block 30, the enable delayed to 81 from block 95.
  const Steady steady[] = {{0, 2, 1}, {15, 20, -1}, {30, 50, 1}, {70, 80, 1}, {95, 110, -1}, {125, blocks, 1}};

  const double amplitude = 0.5, frequency = 997.0;
  const std::vector<float> tone =
      zhdsp_test::sine(static_cast<std::size_t>(block) * blocks, frequency, rate, amplitude);
  std::vector<float> out0;
  Channels in(2, block), out(2, block);
  int expected = ZHDSP_XFADER_START;
  std::size_t row = 0;
  for (int b = 0; b < blocks; ++b) {
    Action action = kNone;
    // The first test keeps the index inside the table once the last row has been used.
    if (row < sizeof rows / sizeof rows[0] && rows[row].block == b) {
      action = rows[row].action;
      expected = rows[row].state;
      ++row;
    }
    switch (action) {
      case kEnable:
        zhdsp_xfader_stage_set_enabled(stage, 1);
        break;
      case kDisable:
        zhdsp_xfader_stage_set_enabled(stage, 0);
        break;
      case kEnableAndDisable:
        zhdsp_xfader_stage_set_enabled(stage, 1);
        // Both requests fall between two blocks, so the switch sees only the second and stays
        // bypassed.
        zhdsp_xfader_stage_set_enabled(stage, 0);
        break;
      case kEnableWhileACommitIsPending:
        zhdsp_xfader_stage_set_enabled(stage, 1);
        // Puts a commit into the cross-fader before the stage gets to act on its own enable. The
        // block then finds a request that is not the stage's and keeps the state.
        ASSERT_EQ(zdsp_xfade_processor_execute_xfade(stage->xfade), 0);
        break;
      case kDisableWhileALoadOpens:
        zhdsp_xfader_stage_set_enabled(stage, 0);
        // The same conflict from the other side: a load asks for the lane while the stage wants to
        // fade out.
        ASSERT_EQ(zdsp_xfade_processor_prepare_for_xfade(stage->xfade), 0);
        break;
      case kNone:
        break;
    }
    for (int c = 0; c < 2; ++c) std::copy(tone.begin() + b * block, tone.begin() + (b + 1) * block, in[c]);
    ASSERT_EQ(zdsp_test::process(chain, in, out, block), 0);
    // The state is read after the block, because the switch moves inside processing and not in the
    // setter.
    EXPECT_EQ(zhdsp_xfader_stage_get_state(stage), expected) << "block " << b;
    out0.insert(out0.end(), out[0], out[0] + block);
  }
  for (const Steady& s : steady) {
    for (int n = s.from * block; n < s.to * block; ++n) {
      // The chain applies no DSP gain and has no delay at this rate, so the output can be held
      // against the very same sample of the tone.
      ASSERT_NEAR(out0[n], s.sign * tone[n], 1e-6f) << "block " << n / block;
    }
  }
  // A raised-cosine fade from x to -x adds at most pi / (2 L) x to the sine's own step (L = 1024).
  const double bound = amplitude * 2.0 * M_PI * frequency / rate * 1.05;
  for (std::size_t i = 1; i < out0.size(); ++i) {
    ASSERT_LT(std::fabs(out0[i] - out0[i - 1]), bound) << "block " << i / block << " sample " << i % block;
  }
}

// Control threads set switches, delays, gains and EQ bands while the audio thread processes.
TEST(RuntimeInstance, SettersRaceProcessingSafely) {
  zhdsp_config config = defaultConfig();
  config.input_eq_num_sos = 2;
  // Lets the audio loop use 300 frames, which is no runtime block.
  config.use_reframer = 1;
  Instance instance(config, 4, 4, 48000, 128);
  ASSERT_TRUE(instance.ok());
  zhdsp* rt = instance.get();
  std::atomic<bool> stop{false};
  std::vector<std::thread> controls;
  for (int t = 0; t < 2; ++t) {
    controls.emplace_back([&, t] {
      zdsp_iir_section shelf;
      for (int i = 0; !stop.load(); ++i) {
        // The switches follow different periods (7, 3, 5, 2 and 4), so their combinations keep
        // changing.
        zhdsp_enable(rt, i % 7 != 0);
        zhdsp_eq_enable(rt, i % 3 != 0);
        zhdsp_drc_enable(rt, i % 5 == 0);
        zhdsp_delay_enable(rt, i % 2);
        zhdsp_gain_enable(rt, i % 4 != 0);
        // The two threads are offset by one channel at equal counts but drift apart, so they can
        // also meet on the same channel.
        zhdsp_delay_set(rt, (i + t) % 4, static_cast<float>(i % 20));
        zhdsp_gain_set(rt, (i + t) % 4, static_cast<float>(i % 12) - 6.0f);
        zhdsp_eq_create_lo_shelf(static_cast<float>(i % 13) - 6.0f, 48000, &shelf);
        // Thread t writes band t, so the two threads share the channels but not a band.
        zhdsp_eq_set_coefficients(rt, i % 4, t, i % 2, &shelf);
        uint8_t state;
        // The readers run against the audio thread as well; their answers depend on timing and are
        // not checked.
        zhdsp_is_enabled(rt, &state);
        zhdsp_get_latency(rt);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  Channels in(4, 300), out(4, 300);
  for (int c = 0; c < 4; ++c) {
    // The same 300 samples are sent each time. At 440 Hz they hold 2.75 cycles, so the input
    // itself jumps between calls and the output can only be checked for its range.
    auto s = zhdsp_test::sine(300, 440.0 * (c + 1), 48000);
    std::copy(s.begin(), s.end(), in[c]);
  }
  bool finite = true;
  for (int b = 0; b < 1500; ++b) {
    ASSERT_EQ(instance.process(in, out, 300), 0);
    // One sample per channel and call, at a position that moves on by one, so the 1500 calls visit
    // each of the 300 positions five times. The limit of 10 catches a filter that runs away.
    for (int c = 0; c < 4; ++c) finite = finite && std::isfinite(out[c][b % 300]) && std::fabs(out[c][b % 300]) < 10.0f;
  }
  stop = true;
  for (auto& t : controls) t.join();
  EXPECT_TRUE(finite);
}

}  // namespace

namespace {

// Above 48000 Hz the block must also divide into the split's factor (and the DRFIR chain's).
TEST(RuntimeSubSampling, RefusesBlocksThatDoNotAlign) {
  struct Case {
    int rate;
    int block;
    zhdsp_harth_topology topology;
    bool ok;
  };
  // The demands multiply: DRFIR needs 16 at 48000 Hz and 32 at 96000, where the split halves the
  // rate first. FIIR at 48000 Hz has neither and takes a block of 4.
  const Case cases[] = {{192000, 8, ZHDSP_HARTH_TOPOLOGY_FIIR, false},  {192000, 16, ZHDSP_HARTH_TOPOLOGY_FIIR, true},
                        {96000, 16, ZHDSP_HARTH_TOPOLOGY_DRFIR, false}, {96000, 32, ZHDSP_HARTH_TOPOLOGY_DRFIR, true},
                        {48000, 8, ZHDSP_HARTH_TOPOLOGY_DRFIR, false},  {48000, 16, ZHDSP_HARTH_TOPOLOGY_DRFIR, true},
                        {48000, 4, ZHDSP_HARTH_TOPOLOGY_FIIR, true}};
  for (const Case& c : cases) {
    zhdsp_config config = defaultConfig();
    config.harth_topology = c.topology;
    config.fiir_num_taps = 128;  // few enough partitions for the smallest blocks
    config.drfir_num_lo_taps = 128;
    config.drfir_num_hi_taps = 128;
    Instance instance(config, 2, 2, c.rate, c.block);
    EXPECT_EQ(instance.ok(), c.ok) << c.rate << "/" << c.block << ": " << instance.error();
    if (!c.ok) {
      // The split and the DRFIR chain refuse with the same status and the same text.
      EXPECT_EQ(instance.allocStatus(), 2);
      EXPECT_EQ(instance.error(), "Subsampler: block size not aligned");
    }
  }
}

// At 48000 Hz there is no split, and the two calls refuse differently: 1 from the switch, 3 from
// the query. A null instance gets the same two answers.
TEST(RuntimeSubSampling, SwitchExistsOnlyWithTheSplit) {
  Instance direct(defaultConfig(), 2, 2, 48000, 128);
  ASSERT_TRUE(direct.ok());
  uint8_t enabled = 9;
  EXPECT_EQ(zhdsp_sub_sampling_enable(direct.get(), 1), 1);
  EXPECT_EQ(zhdsp_sub_sampling_is_enabled(direct.get(), &enabled), 3);

  Instance split(defaultConfig(), 2, 2, 96000, 256);
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(zhdsp_sub_sampling_is_enabled(split.get(), &enabled), 0);
  // The band starts enabled although no filter has been loaded into it yet.
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(zhdsp_sub_sampling_enable(split.get(), 0), 0);
  // Asked before any block has run, so the answer comes from the request and not from a finished
  // fade.
  EXPECT_EQ(zhdsp_sub_sampling_is_enabled(split.get(), &enabled), 0);
  EXPECT_EQ(enabled, 0) << "a requested bypass counts as bypassed";
  Channels in(2, 256, 0.1f), out(2, 256);
  ASSERT_EQ(split.process(in, out, 256), 0);
  // Switched back on after a single block; the query must follow this request too.
  EXPECT_EQ(zhdsp_sub_sampling_enable(split.get(), 1), 0);
  ASSERT_EQ(split.process(in, out, 256), 0);
  EXPECT_EQ(zhdsp_sub_sampling_is_enabled(split.get(), &enabled), 0);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(zhdsp_sub_sampling_enable(nullptr, 1), 1);
  EXPECT_EQ(zhdsp_sub_sampling_is_enabled(nullptr, &enabled), 3);
}

}  // namespace
