// The DRFIR room-correction loader: both paths, its blob checks, the full matrix, and small host
// blocks, whole and spread on the fiber.
#include "loader_test_util.h"

namespace {

using namespace loader_test;

// The low-rate part runs through the chain-4 round trip, centred on the reported latency; the
// full-rate part runs behind the delay the cell sets (its delay + 318 - 370).
TEST(DrfirLoader, LoadsBothPathsWholeOrByteByByte) {
  const int block = 128;
  zdsp_test::Heap heap;
  float* lowPass = nullptr;
  int count = 0;
  ASSERT_EQ(zdsp_coefficients_create_lp_filter(heap.get(), &lowPass, &count, 4), 0);
  const int roundTrip = zdsp_coefficients_delay(4);
  ASSERT_EQ(count, 2 * roundTrip + 1);
  const Blob blob = drfirBlob({{0, 0, 0, {1.0f}, {}}, {1, 1, 100, {0.0f}, {0.0f, 1.0f}}});
  for (std::size_t chunk : {blob.size(), std::size_t{1}}) {
    for (int lanes : {1, 2}) {
      Instance instance(drfirConfig(lanes), 2, 2, 48000, block);
      ASSERT_TRUE(instance.ok()) << instance.error();
      EXPECT_EQ(zhdsp_get_latency(instance.get()), roundTrip);
      zhdsp_drc_enable(instance.get(), 1);
      runSilence(instance, 12, block);
      loadRoomCorrection(instance, blob, chunk, block);
      auto response = impulseResponse(instance, block, 900);
      for (int n = 0; n < 900; ++n) {
        float expected0 = n < count ? lowPass[n] : 0.0f;
        float expected1 = n == 100 + roundTrip - zdsp_coefficients_delay(3) + 1 ? 1.0f : 0.0f;
        ASSERT_NEAR(response[0][n], expected0, 1e-4f) << lanes << "/" << chunk << " " << n;
        ASSERT_NEAR(response[1][n], expected1, 1e-4f) << lanes << "/" << chunk << " " << n;
      }
    }
  }
}

TEST(DrfirLoader, ChecksAnswerTheirStatus) {
  struct Case {
    const char* name;
    std::vector<DrCell> cells;
    std::function<void(Blob&)> change;
    int status;
  };
  auto word = [](Blob& b, std::size_t index, uint32_t value) {
    for (int k = 0; k < 4; ++k) b[4 * index + k] = static_cast<uint8_t>(value >> (8 * k));
  };
  const std::vector<DrCell> two = {{0, 0, 0, {0.5f}, {0.5f}}, {1, 1, 0, {0.5f}, {}}};
  // Words: 0..3 header; 4..9 cell 0; 10 its low tap; 11 its high tap; 12..17 cell 1.
  const Case cases[] = {
      {"valid", two, [](Blob&) {}, 2},
      {"type 0", two, [&](Blob& b) { word(b, 1, 0); }, 8},
      {"version 0", two, [&](Blob& b) { word(b, 0, 0); }, 7},
      {"running number skips", two, [&](Blob& b) { word(b, 12, 2); }, 3},
      {"too many low taps", two, [&](Blob& b) { word(b, 8, 513); }, 3},
      {"negative low taps", two, [&](Blob& b) { word(b, 8, 0xfffffff0u); }, 3},
      {"too many high taps", two, [&](Blob& b) { word(b, 9, 257); }, 3},
      {"negative high taps", two, [&](Blob& b) { word(b, 9, 0xffffffffu); }, 3},
      {"negative high taps off the diagonal", two,
       [&](Blob& b) {
         word(b, 6, 1);
         word(b, 9, 0x80000000u);
       },
       3},
      {"input beyond the inputs", two, [&](Blob& b) { word(b, 5, 9); }, 3},
      {"input beyond an int", two, [&](Blob& b) { word(b, 5, 0x80000000u); }, 3},
      {"delay beyond the delay line", two, [&](Blob& b) { word(b, 7, 100000); }, 3},
      {"negative delay clamps at 0", two, [&](Blob& b) { word(b, 7, 0xffffff00u); }, 2},
  };
  for (const Case& c : cases) {
    Instance instance(drfirConfig(2), 2, 2, 48000, 128);
    ASSERT_TRUE(instance.ok());
    Blob blob = drfirBlob(c.cells);
    c.change(blob);
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
    EXPECT_EQ(feed(loader, blob, 3).status, c.status) << c.name;
    EXPECT_EQ(zhdsp_filter_loader_cancel(loader), 0);
  }
}

// With the full Teltra topology the low-rate path is a full matrix: 2 inputs into 3 outputs.
TEST(DrfirLoader, FullMatrixRoutesEveryCell) {
  zhdsp_config config = drfirConfig(2);
  config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;
  const int block = 128;
  Instance instance(config, 2, 3, 48000, block);
  ASSERT_TRUE(instance.ok()) << instance.error();
  zhdsp_drc_enable(instance.get(), 1);
  std::vector<DrCell> cells;
  for (uint32_t i = 0; i < 2; ++i) {
    for (uint32_t o = 0; o < 3; ++o) cells.push_back({i, o, 0, {0.1f * (1 + i + 2 * o)}, {}});
  }
  loadRoomCorrection(instance, drfirBlob(cells), 50, block);
  // Input 0 only: output o carries the round trip scaled by 0.1 (1 + 2o).
  std::vector<std::vector<float>> input(2, std::vector<float>(2048, 0.0f));
  input[0][0] = 1.0f;
  auto out = instance.run(input, block);
  const int centre = zdsp_coefficients_delay(4);
  float peak = out[0][centre];
  EXPECT_GT(peak, 1e-3f);
  EXPECT_NEAR(out[1][centre] / peak, 3.0f, 1e-3f);
  EXPECT_NEAR(out[2][centre] / peak, 5.0f, 1e-3f);
}

TEST(FilterBlobs, DrfirDummyLoads) {
  zhdsp_config config = drfirConfig(2);
  config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;
  config.drfir_max_cells = 5;
  zhdsp_test::Io io(2, 3);
  Blob dummy = buildBlob([&](zdsp_allocator* a) { return zhdsp_rc_create_dummy_filter(a, &config, &io.config); });
  EXPECT_EQ(dummy.size(), 16u + 5 * 24 + 5 * 512 * 4 + 2 * 256 * 4);
  Instance instance(config, 2, 3, 48000, 128);
  ASSERT_TRUE(instance.ok()) << instance.error();
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
  EXPECT_EQ(feed(loader, dummy, dummy.size()).status, 2);
  EXPECT_EQ(zhdsp_filter_loader_commit(loader), 0);
}

// With host blocks smaller than the runtime block (and no host block set) each runtime block runs in
// the call that completes it: the output is the one the runtime gives for whole runtime blocks,
// through a lane switch, the sub-sampling filter switched off and on, and filtering switched off
// and on, at 48 and 192 kHz.
TEST(DrfirLoader, WorkSpreadOverSmallHostBlocksLeavesTheOutputAlone) {
  zhdsp_config config = drfirConfig(2);
  config.use_reframer = 1;
  auto filter = [](unsigned seed) {
    std::vector<DrCell> cells;
    for (uint32_t c = 0; c < 2; ++c) cells.push_back({c, c, 0, decaying(512, seed + c), decaying(256, seed + 10 + c)});
    return drfirBlob(cells);
  };
  const Blob first = filter(1), second = filter(5);
  for (const int rate : {48000, 192000}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    const int block = blockFor(rate), small = 64, length = rate / 2 / block * block;
    Instance whole(config, 2, 2, rate, block), spread(config, 2, 2, rate, block);
    std::vector<float> y[2];
    int index = 0;
    for (Instance* instance : {&whole, &spread}) {
      const int host = instance == &whole ? block : small;
      ASSERT_TRUE(instance->ok()) << instance->error();
      zhdsp_drc_enable(instance->get(), 1);
      loadFilter(*instance, roomCorrection(*instance), first, 1 << 20, host, false);
      if (rate > 48000) {
        loadFilter(*instance, subSampling(*instance), subSamplingBlob({{7, decaying(128, 40)}, {3, decaying(96, 41)}}),
                   1 << 20, host, false);
        ASSERT_EQ(zhdsp_sub_sampling_enable(instance->get(), 1), 0);
      }
      const std::vector<float> signals[2] = {zdsp_test::randomSignal(length, 3, 0.5f),
                                             zdsp_test::randomSignal(length, 4, 0.5f)};
      Channels in(2, host), out(2, host);
      // Requests between two callbacks are taken with the block that the next call completes; the
      // whole-block run makes them before the call of the same block.
      const int blocks = length / block, late = instance == &whole ? 0 : block - small;
      for (int at = 0; at < length; at += host) {
        if (rate > 48000 && at == (blocks / 8 + 1) * block + late) {
          ASSERT_EQ(zhdsp_sub_sampling_enable(instance->get(), 0), 0);
        }
        if (rate > 48000 && at == (blocks / 8 + 5) * block + late) {
          ASSERT_EQ(zhdsp_sub_sampling_enable(instance->get(), 1), 0);
        }
        if (at == blocks / 4 * block + late) {
          ASSERT_EQ(zhdsp_enable(instance->get(), 0), 0);
        }
        if (at == (blocks / 4 + 5) * block + late) {
          ASSERT_EQ(zhdsp_enable(instance->get(), 1), 0);
        }
        if (at == length / 2 / block * block) {
          zhdsp_filter_loader* loader = nullptr;
          ASSERT_EQ(zhdsp_drc_load_filter(instance->get(), &loader, nullptr, -1), 0);
          ASSERT_EQ(feed(loader, second, second.size()).status, 2);
          ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
        }
        for (int ch = 0; ch < 2; ++ch) std::copy(signals[ch].begin() + at, signals[ch].begin() + at + host, in[ch]);
        ASSERT_EQ(instance->process(in, out, host), 0);
        y[index].insert(y[index].end(), out[1], out[1] + host);
      }
      ++index;
    }
    double peak = 0.0;
    for (float v : y[0]) peak = std::max(peak, std::fabs(static_cast<double>(v)));
    ASSERT_GT(peak, 0.1);
    ASSERT_EQ(y[0].size(), y[1].size());
    for (std::size_t n = 0; n < y[0].size(); ++n) ASSERT_NEAR(y[1][n], y[0][n], 1e-5 * peak) << "sample " << n;
  }
}

// Lane switches from a control thread while the audio thread runs small host blocks spread on the
// fiber: the fiber computes ahead only in the lanes that run, never in the one a loader is writing.
TEST(DrfirLoader, LoadsFromAControlThreadWhileSmallHostBlocksRun) {
  zhdsp_config config = drfirConfig(2);
  config.use_reframer = 1;
  auto filter = [](unsigned seed) {
    std::vector<DrCell> cells;
    for (uint32_t c = 0; c < 2; ++c) cells.push_back({c, c, 0, decaying(512, seed + c), decaying(256, seed + 10 + c)});
    return drfirBlob(cells);
  };
  const Blob filters[2] = {filter(1), filter(5)};
  Instance instance(config, 2, 2, 48000, 128);
  ASSERT_TRUE(instance.ok()) << instance.error();
  ASSERT_EQ(zhdsp_set_host_block(instance.get(), 64), 0);
  zhdsp_drc_enable(instance.get(), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> escapes{0}, committed{0};
  std::thread audio([&] {
    Channels in(2, 64), out(2, 64);
    for (int b = 0; !stop.load() && b < 200000; ++b) {
      for (int ch = 0; ch < 2; ++ch) {
        for (int n = 0; n < 64; ++n) in[ch][n] = 0.3f * std::sin(0.01f * static_cast<float>(b * 64 + n + ch));
      }
      escapes += instance.process(in, out, 64) != 0;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int load = 0; load < 6 && std::chrono::steady_clock::now() < deadline; ++load) {
    zhdsp_filter_loader* loader = nullptr;
    while (zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Fed fed{4, 0, 0};
    while (fed.status == 4 && std::chrono::steady_clock::now() < deadline) {
      fed = feed(loader, filters[load % 2], filters[load % 2].size());
      if (fed.status == 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fed.status == 2 && zhdsp_filter_loader_commit(loader) == 0) ++committed;
  }
  stop = true;
  audio.join();
  EXPECT_EQ(committed.load(), 6);
  EXPECT_EQ(escapes.load(), 0);
}

// With two lanes the incoming DRFIR lane takes over the playing lane's input history: it is heard
// after its interpolators' short warm-up and the fade (not after the whole response of its
// 1024 low-rate taps, a third of a second), without a step, and from then on it plays exactly what
// an instance that held the filter all along plays. At every host block size.
TEST(DrfirLoader, ALaneSwitchTakesOverTheInputHistoryOfThePlayingLane) {
  zhdsp_config config = drfirConfig(2);
  config.drfir_num_lo_taps = 1024;
  config.use_reframer = 1;
  const int rate = 48000, block = 128;
  auto filter = [](unsigned seed) {
    std::vector<DrCell> cells;
    for (uint32_t c = 0; c < 2; ++c) cells.push_back({c, c, 0, decaying(1024, seed + c), decaying(256, seed + 10 + c)});
    return drfirBlob(cells);
  };
  const Blob first = filter(1), second = filter(5);
  for (const int host : {64, 128, 512}) {
    SCOPED_TRACE("host block " + std::to_string(host));
    Instance test(config, 2, 2, rate, block), ref(config, 2, 2, rate, block), old(config, 2, 2, rate, block);
    Instance* all[3] = {&test, &ref, &old};
    for (Instance* instance : all) {
      ASSERT_TRUE(instance->ok()) << instance->error();
      zhdsp_drc_enable(instance->get(), 1);
      runSilence(*instance, 12, host);
      loadFilter(*instance, roomCorrection(*instance), instance == &ref ? second : first, 1 << 20, host, false);
      runSilence(*instance, rate / host, host);  // past the first warm-up, which starts from rest
    }
    const int calls = rate / 2 / host, commitAt = calls / 4;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    Channels in(2, host), outs[3] = {Channels(2, host), Channels(2, host), Channels(2, host)};
    std::vector<float> y[3];
    for (auto& v : y) v.reserve(static_cast<std::size_t>(calls) * host);
    testsupport::AllocationCounter counter;
    for (int call = 0; call < calls; ++call) {
      if (call == commitAt) {
        zhdsp_filter_loader* loader = nullptr;
        ASSERT_EQ(zhdsp_drc_load_filter(test.get(), &loader, nullptr, -1), 0);
        ASSERT_EQ(feed(loader, second, second.size()).status, 2);
        ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
      }
      for (int ch = 0; ch < 2; ++ch) {
        for (int n = 0; n < host; ++n) in[ch][n] = dist(rng);
      }
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(all[i]->process(in, outs[i], host), 0);
        y[i].insert(y[i].end(), outs[i][1], outs[i][1] + host);
      }
    }
    EXPECT_EQ(counter.stop(), 0u) << "allocations while loading and switching";
    double peak = 0.0, ownStep = 0.0;
    for (int i = 1; i < 3; ++i) {
      for (std::size_t n = 1; n < y[i].size(); ++n) {
        peak = std::max(peak, std::fabs(static_cast<double>(y[i][n])));
        ownStep = std::max(ownStep, std::fabs(static_cast<double>(y[i][n]) - y[i][n - 1]));
      }
    }
    ASSERT_GT(peak, 0.1);
    const std::size_t commit = static_cast<std::size_t>(commitAt) * host;
    std::size_t settled = y[0].size();
    while (settled > 0 && std::fabs(y[0][settled - 1] - y[1][settled - 1]) <= 1e-5 * peak) --settled;
    for (std::size_t n = 0; n < commit; ++n) ASSERT_EQ(y[0][n], y[2][n]) << "moved before the commit at " << n;
    EXPECT_GT(settled, commit) << "jumped to the new filter";
    EXPECT_LE(settled - commit, static_cast<std::size_t>(rate * 50 / 1000)) << "heard only after " << settled - commit;
    for (std::size_t n = 1; n < y[0].size(); ++n) {
      ASSERT_LE(std::fabs(static_cast<double>(y[0][n]) - y[0][n - 1]), 1.5 * ownStep) << "a step at " << n;
    }
  }
}

}  // namespace
