// Processing while filters load: the audio path takes no lock and makes no system call.
#include "loader_test_util.h"

namespace {

using namespace loader_test;

// zhdsp_process takes no lock and makes no system call (so it cannot block): loaded filters play,
// a lane switch or fade runs, the switches change between blocks, the reframer regroups the
// host's frames. The first case shows that the probe sees what it is looking for.
TEST(AudioPath, ProcessingTakesNoLockAndMakesNoSystemCall) {
  // One scenario. The loop at the end calls prepare once, then runs 120 blocks of `frames`
  // samples, calling `between` ahead of each one.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Instance>()> prepare;  // the instance, filters loaded, a fade about to run
    // Samples per process call. This may differ from the block size the instance was built with,
    // as with 100 against 128 in the first case, which gives the reframer work to do.
    int frames;
    std::function<void(zhdsp*, int)> between;  // setters called before block b, outside the probe
  };
  const Case cases[] = {
      {"48 kHz, two lanes, reframer, input EQ, delays and gains, a lane switch",
       [] {
         zhdsp_config config = config48(2);
         config.use_reframer = 1;
         config.input_eq_num_sos = 2;
         config.maximum_delay_ms = 20.0f;
         auto instance = std::make_unique<Instance>(config, 2, 2, 48000, 128);
         // A failed instance is returned as it is, so that the ASSERT on ok() in the loop reports
         // its error.
         if (!instance->ok()) return instance;
         zhdsp* rt = instance->get();
         zhdsp_drc_enable(rt, 1);
         zhdsp_eq_enable(rt, 1);
         zhdsp_delay_enable(rt, 1);
         zhdsp_gain_enable(rt, 1);
         zhdsp_delay_set(rt, 0, 1.5f);
         loadFilter(*instance, roomCorrection(*instance), fiirBlob(twoChannels(60)), 1000, 128);
         // With settle false no silence follows the commit, so the switch away from the first
         // filter is still ahead when the probed blocks start. The first load did settle, so its
         // filter is the one being replaced.
         loadFilter(*instance, roomCorrection(*instance), fiirBlob(twoChannels(70)), 1000, 128, false);
         return instance;
       },
       100,
       [](zhdsp* rt, int b) {
         zdsp_iir_section shelf;
         zhdsp_eq_create_lo_shelf(static_cast<float>(b % 7), 48000, &shelf);
         if (b % 10 == 3) zhdsp_eq_set_coefficients(rt, b % 2, 0, 1, &shelf);
         if (b % 10 == 5) zhdsp_gain_set(rt, 1, -static_cast<float>(b % 9));
         if (b % 10 == 7) zhdsp_delay_set(rt, 1, static_cast<float>(b % 5));
         // Blocks 40 to 49 run with the instance disabled, so both the way out and the way back
         // fall inside the probed run.
         if (b == 40) zhdsp_enable(rt, 0);
         if (b == 50) zhdsp_enable(rt, 1);
       }},
      {"96 kHz, DRFIR, Teltra and the sub-sampling filter fading in",
       [] {
         zhdsp_config config = drfirConfig(2);
         config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_IIR;
         zhdsp_test::Io io({1, 2}, {1, 1, 2});
         auto instance = std::make_unique<Instance>(config, io, 96000, 256);
         if (!instance->ok()) return instance;
         zhdsp* rt = instance->get();
         zhdsp_drc_enable(rt, 1);
         zhdsp_tq_enable(rt, 1);
         std::vector<DrCell> cells;
         for (uint32_t c = 0; c < 3; ++c) {
           // Each cell routes input c to output c. Its 100 low and 30 high taps stay within the
           // 512 and 256 that drfirConfig sets.
           cells.push_back(
               {c, c, 40, zdsp_test::randomSignal(100, 80 + c, 0.2f), zdsp_test::randomSignal(30, c, 0.2f)});
         }
         loadFilter(*instance, roomCorrection(*instance), drfirBlob(cells), 1000, 256);
         // teltraBlob deals the three route lists to sections 0, 1 and 3 and the two delay/gain
         // lists to sections 2 and 4. The last list sends input 0 to output 0 at half gain 7
         // samples late, and input 1 to output 2.
         loadFilter(*instance, teltra(*instance),
                    teltraBlob({{{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}},
                               {{{0, 0, 0, 1.0f}, {1, 1, 0, 1.0f}}, {{0, 0, 7, 0.5f}, {1, 2, 0, 1.0f}}}),
                    1000, 256);
         // Loaded last and without settling: the two loads before it have run their 40 silent
         // blocks, while this filter's fade is left for the probed blocks.
         loadFilter(*instance, subSampling(*instance),
                    subSamplingBlob(
                        {{10, zdsp_test::randomSignal(64, 90, 0.1f)}, {20, zdsp_test::randomSignal(64, 91, 0.1f)}}),
                    1000, 256, false);
         return instance;
       },
       256,
       [](zhdsp* rt, int b) {
         // The stages are switched at different blocks, so each change is processed while the
         // others hold still. Sub-sampling is off for blocks 40 to 44 only.
         if (b == 30) zhdsp_tq_enable(rt, 0);
         if (b == 40) zhdsp_sub_sampling_enable(rt, 0);
         if (b == 45) zhdsp_sub_sampling_enable(rt, 1);
         if (b == 50) zhdsp_drc_enable(rt, 0);
       }},
      {"48 kHz, DRFIR, host blocks of 64, a lane switch taking over the playing lane's history",
       [] {
         zhdsp_config config = drfirConfig(2);
         config.use_reframer = 1;
         auto instance = std::make_unique<Instance>(config, 2, 2, 48000, 128);
         if (!instance->ok()) return instance;
         zhdsp_drc_enable(instance->get(), 1);
         std::vector<DrCell> first, second;
         for (uint32_t c = 0; c < 2; ++c) {
           // Both blobs have the same routes and lengths and differ only in their seeds. The 512
           // low taps fill drfir_num_lo_taps exactly.
           first.push_back({c, c, 0, zdsp_test::randomSignal(512, 60 + c, 0.2f), zdsp_test::randomSignal(64, c)});
           second.push_back({c, c, 0, zdsp_test::randomSignal(512, 70 + c, 0.2f), zdsp_test::randomSignal(64, 9 + c)});
         }
         loadFilter(*instance, roomCorrection(*instance), drfirBlob(first), 1000, 64);
         loadFilter(*instance, roomCorrection(*instance), drfirBlob(second), 1000, 64, false);
         return instance;
       },
       64, [](zhdsp*, int) {}},
      {"192 kHz, DRFIR and the sub-sampling filter, host blocks of 64 spread on a fiber, a lane switch",
       [] {
         zhdsp_config config = drfirConfig(2);
         config.use_reframer = 1;
         auto instance = std::make_unique<Instance>(config, 2, 2, 192000, 512);
         if (!instance->ok()) return instance;
         zhdsp* rt = instance->get();
         // Eight host blocks of 64 make up one block of 512, the size the instance is built with.
         zhdsp_set_host_block(rt, 64);
         zhdsp_drc_enable(rt, 1);
         std::vector<DrCell> first, second;
         for (uint32_t c = 0; c < 2; ++c) {
           first.push_back({c, c, 0, zdsp_test::randomSignal(512, 60 + c, 0.2f), zdsp_test::randomSignal(64, c)});
           second.push_back({c, c, 0, zdsp_test::randomSignal(512, 70 + c, 0.2f), zdsp_test::randomSignal(64, 9 + c)});
         }
         loadFilter(*instance, roomCorrection(*instance), drfirBlob(first), 1000, 64);
         loadFilter(*instance, subSampling(*instance), subSamplingBlob({{10, zdsp_test::randomSignal(64, 90, 0.1f)}}),
                    1000, 64);
         zhdsp_sub_sampling_enable(rt, 1);
         // Comes after the sub-sampling filter is loaded and enabled, so the lane switch runs with
         // that filter already in the path.
         loadFilter(*instance, roomCorrection(*instance), drfirBlob(second), 1000, 64, false);
         return instance;
       },
       64, [](zhdsp*, int) {}},
  };

  std::mutex mutex;
  // Control run: one lock and one sleep inside the armed window. Without it, the zero counts
  // expected below could also come from a probe that sees nothing.
  testsupport::AudioPathReport report = testsupport::traceAudioPath([&](testsupport::AudioPathProbe& probe) {
    probe.arm();
    mutex.lock();
    mutex.unlock();
    usleep(1);
    probe.disarm();
    return 0;
  });
  // Where tracing is unavailable the test is skipped. Past this point availability is asserted,
  // since the control run has shown it.
  if (!report.available) GTEST_SKIP() << report.reason;
  EXPECT_TRUE(report.finished);
  EXPECT_GE(report.systemCalls, 1) << "the probe missed a sleep";
  // Lock counting can be missing on its own; then only this expectation is dropped and the
  // system-call check still applies.
  if (testsupport::lockCountingAvailable()) {
    EXPECT_GE(report.locks, 1u) << "the probe missed a lock";
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading and its silent blocks happen before the trace starts, so whatever they lock or call
    // is not counted.
    std::unique_ptr<Instance> instance = c.prepare();
    ASSERT_TRUE(instance->ok()) << instance->error();
    Channels in(instance->inputs(), c.frames), out(instance->outputs(), c.frames);
    report = testsupport::traceAudioPath([&](testsupport::AudioPathProbe& probe) {
      // Failed blocks are counted rather than asserted on the spot; the count leaves the traced
      // function as report.result.
      int escapes = 0;
      // The last one-off switch comes at block 50, which leaves some 70 blocks for its fade to run
      // out under the probe.
      for (int b = 0; b < 120; ++b) {
        c.between(instance->get(), b);
        for (int ch = 0; ch < instance->inputs(); ++ch) {
          // The sine's phase runs on across blocks: with 64 frames, block 1 ends at index 127 and
          // block 2 starts at 128. Each channel is one sample ahead of the one before.
          for (int k = 0; k < c.frames; ++k)
            in[ch][k] = 0.3f * std::sin(0.05f * static_cast<float>(b * c.frames + k + ch));
        }
        // The window covers the process call alone; the setters and the signal generation above
        // stay outside it.
        probe.arm();
        const int status = instance->process(in, out, c.frames);
        probe.disarm();
        escapes += status != 0;
      }
      return escapes;
    });
    ASSERT_TRUE(report.available) << report.reason;
    EXPECT_TRUE(report.finished);
    EXPECT_EQ(report.result, 0) << "blocks that escaped";
    EXPECT_EQ(report.systemCalls, 0) << "system calls: " << report.callNumbers;
    EXPECT_EQ(report.locks, 0u);
  }
}

}  // namespace
