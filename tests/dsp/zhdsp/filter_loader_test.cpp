// Loading filters into a running instance, whatever the stage: the loader protocol and its
// statuses, loads from a control thread, the measured result of every kind of filter, the
// cross-fade after a commit, and loads that do not finish.
#include "loader_test_util.h"

namespace {

using namespace loader_test;

TEST(FilterLoader, StatusTexts) {
  const char* texts[] = {
      "Success",        "Load more",        "Ready to commit",        "Load failed",         "Load not ready",
      "Invalid handle", "Invalid argument", "Invalid filter version", "Invalid filter type", "Operation not supported"};
  for (int s = 0; s <= 9; ++s) EXPECT_STREQ(zhdsp_filter_loader_strerror(s), texts[s]);
  EXPECT_STREQ(zhdsp_filter_loader_strerror(10), "Unknown");
  EXPECT_STREQ(zhdsp_filter_loader_strerror(-1), "Unknown");
}

TEST(FilterLoader, CallsOutsideTheProtocolAreRefused) {
  Instance instance(config48(2), 2, 2, 48000, 128);
  ASSERT_TRUE(instance.ok());
  zhdsp_filter_loader* loader = nullptr;
  EXPECT_EQ(zhdsp_drc_load_filter(nullptr, &loader, nullptr, -1), 3);
  EXPECT_EQ(zhdsp_drc_load_filter(instance.get(), nullptr, nullptr, -1), 3);
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
  uint8_t byte = 0;
  std::size_t consumed = 99;
  EXPECT_EQ(zhdsp_filter_loader_write(loader, &byte, 0, &consumed), 6);
  EXPECT_EQ(zhdsp_filter_loader_write(loader, nullptr, 1, &consumed), 6);
  EXPECT_EQ(zhdsp_filter_loader_write(loader, &byte, 1, nullptr), 6);
  EXPECT_EQ(zhdsp_filter_loader_write(nullptr, &byte, 1, &consumed), 6);
  EXPECT_EQ(zhdsp_filter_loader_commit(nullptr), 6);
  EXPECT_EQ(zhdsp_filter_loader_cancel(nullptr), 6);
  EXPECT_EQ(zhdsp_filter_loader_invalidate(nullptr), 6);
  EXPECT_EQ(zhdsp_filter_loader_invalidate(loader), 9);
  EXPECT_EQ(zhdsp_filter_loader_commit(loader), 3) << "commit right after opening";
  const Blob blob = fiirBlob({{{1.0f}, {}}, {{1.0f}, {}}});
  EXPECT_EQ(feed(loader, blob, blob.size()).status, 2);
  EXPECT_EQ(zhdsp_filter_loader_write(loader, &byte, 1, &consumed), 3) << "after the blob";
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(zhdsp_filter_loader_commit(loader), 0);
  EXPECT_EQ(zhdsp_filter_loader_write(loader, &byte, 1, &consumed), 3) << "idle";
  EXPECT_EQ(zhdsp_filter_loader_commit(loader), 3) << "idle";

  zhdsp_config config = config48(2);
  config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_NONE;
  EXPECT_EQ(zhdsp_tq_load_filter(instance.get(), &loader, 0), 5);
  EXPECT_EQ(zhdsp_sub_sampling_load_filter(instance.get(), &loader), 1) << "no sub-sampling filter at 48 kHz";
  config.without_filter_chain = 1;
  Instance bare(config, 2, 2, 48000, 128);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(zhdsp_sub_sampling_load_filter(bare.get(), &loader), 5);
}

// A control thread loads filters one after the other while the audio thread processes.
TEST(FilterLoader, LoadsFromAControlThreadWhileAudioRuns) {
  const int block = 128;
  for (int lanes : {1, 2}) {
    Instance instance(config48(lanes), 2, 2, 48000, block);
    ASSERT_TRUE(instance.ok());
    zhdsp_drc_enable(instance.get(), 1);
    const Blob a = fiirBlob({{zdsp_test::randomSignal(100, 1, 0.2f), {}}, {{0.5f}, {}}});
    const Blob b = fiirBlob({{{0.25f}, {}}, {zdsp_test::randomSignal(60, 2, 0.2f), {}}});
    std::atomic<bool> stop{false};
    std::atomic<int> committed{0};
    std::thread control([&] {
      for (int round = 0; round < 20 && !stop.load(); ++round) {
        zhdsp_filter_loader* loader = nullptr;
        while (!stop.load() && zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1) != 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (stop.load()) break;
        const Blob& blob = round % 2 == 0 ? a : b;
        std::size_t at = 0;
        int status = 1;
        while (!stop.load() && (status == 1 || status == 4)) {
          std::size_t consumed = 0;
          status = zhdsp_filter_loader_write(loader, blob.data() + at, blob.size() - at, &consumed);
          at += consumed;
          if (status == 4) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (status == 2 && zhdsp_filter_loader_commit(loader) == 0) committed.fetch_add(1);
      }
    });
    Channels in(2, block, 0.1f), out(2, block);
    // Roughly paced like an audio callback; bounded in time for a slow machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int n = 0; committed.load() < 5 && std::chrono::steady_clock::now() < deadline; ++n) {
      ASSERT_EQ(instance.process(in, out, block), 0);
      if (n % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    control.join();
    EXPECT_GE(committed.load(), 5) << lanes;
  }
}

// The cross-fade after a commit, measured while a sine plays: the old filter passes the signal, the
// new one inverts it at half the level, so the output's gain against the old filter's output must
// move from 1 to -0.5 without ever turning back, and without a step. Reference instances run the
// same signal with the old filter (and, for the sub-sampling band, with a silent band).
TEST(FilterLoader, CommitCrossFadesFromTheOldFilterToTheNew) {
  struct Case {
    const char* name;
    Stage stage;
    std::function<zhdsp_config()> config;
    zhdsp_test::Io io;
    std::vector<int> rates;
    std::function<Blob(float gain)> blob;
  };
  const std::vector<std::pair<uint32_t, uint32_t>> routes = {{0, 0}, {1, 1}};
  const Case cases[] = {
      {"FIIR",
       Stage::kRoomCorrection,
       [] { return config48(2); },
       zhdsp_test::Io(2, 2),
       {48000, 96000},
       [](float g) {
         return fiirBlob({{{g}, {}}, {{g}, {}}});
       }},
      {"DRFIR",
       Stage::kRoomCorrection,
       [] { return drfirConfig(2); },
       zhdsp_test::Io(2, 2),
       {48000, 96000},
       [](float g) {
         return drfirBlob({{0, 0, 0, {g}, {}}, {1, 1, 0, {g}, {}}});
       }},
      {"MRFIR",
       Stage::kRoomCorrection,
       [] { return mrfirConfig(); },
       zhdsp_test::Io(2, 2),
       {48000, 96000},
       [](float g) { return mrfirBlob({g}, {g}, 0); }},
      {"Teltra",
       Stage::kTeltra,
       [] { return teltraConfig(); },
       zhdsp_test::Io({1, 2}, {1, 1, 2}),
       {48000, 96000},
       [=](float g) {
         return teltraBlob({routes, routes, routes},
                           {{{0, 0, 0, 1.0f}, {1, 1, 0, 1.0f}}, {{0, 0, 0, g}, {1, 2, 0, g}}});
       }},
      {"sub-sampling (one lane: through its bypass)",
       Stage::kSubSampling,
       [] { return config48(2); },
       zhdsp_test::Io(2, 2),
       {96000, 192000},
       [](float g) {
         return subSamplingBlob({{30, {g}}, {30, {g}}});
       }},
  };
  for (const Case& c : cases) {
    for (const int rate : c.rates) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(rate));
      const int block = blockFor(rate), blocks = 60, commitAt = 20;
      const bool band = c.stage == Stage::kSubSampling;
      Instance test(c.config(), c.io, rate, block), old(c.config(), c.io, rate, block),
          none(c.config(), c.io, rate, block);
      Instance* all[3] = {&test, &old, &none};
      for (Instance* instance : all) {
        ASSERT_TRUE(instance->ok()) << instance->error();
        enableStage(instance->get(), c.stage);
        runSilence(*instance, 12, block);
        // `none` plays the sub-sampling band silent (the other stages do not need it).
        loadFilter(
            *instance, [&](zhdsp_filter_loader** loader) { return openLoad(*instance, c.stage, loader); },
            c.blob(instance == &none && band ? 0.0f : 1.0f), 1000, block);
      }
      const std::vector<float> tone = zhdsp_test::sine(static_cast<std::size_t>(block) * blocks, 300.0, rate, 0.5);
      Channels in(test.inputs(), block),
          outs[3] = {Channels(test.outputs(), block), Channels(test.outputs(), block), Channels(test.outputs(), block)};
      std::vector<float> y, yOld, yNone;
      zhdsp_filter_loader* loader = nullptr;
      const Blob next = c.blob(-0.5f);
      int status = -1;
      for (int b = 0; b < blocks; ++b) {
        if (b == commitAt) {
          ASSERT_EQ(openLoad(test, c.stage, &loader), 0);
        }
        if (b >= commitAt && status != 0) {
          Fed fed = feed(loader, next, next.size());
          if (fed.status == 2) status = zhdsp_filter_loader_commit(loader);
          ASSERT_TRUE(fed.status == 4 || fed.status == 2) << fed.status;
        }
        for (int ch = 0; ch < test.inputs(); ++ch)
          std::copy(tone.begin() + b * block, tone.begin() + (b + 1) * block, in[ch]);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(all[i]->process(in, outs[i], block), 0);
        y.insert(y.end(), outs[0][0], outs[0][0] + block);
        yOld.insert(yOld.end(), outs[1][0], outs[1][0] + block);
        yNone.insert(yNone.end(), outs[2][0], outs[2][0] + block);
      }
      ASSERT_EQ(status, 0);
      double last = 1.0, peak = 0.0;
      auto scaleAt = [&](std::size_t n) { return band ? static_cast<double>(yOld[n]) - yNone[n] : yOld[n]; };
      for (std::size_t n = 0; n < y.size(); ++n) peak = std::max(peak, std::fabs(scaleAt(n)));
      ASSERT_GT(peak, 0.1);
      std::size_t first = y.size(), settled = y.size();
      for (std::size_t n = 0; n < y.size(); ++n) {
        const double scale = scaleAt(n);
        if (std::fabs(scale) < 0.3 * peak) continue;
        const double gain = (y[n] - (band ? yNone[n] : 0.0)) / scale;
        ASSERT_LE(gain, last + 1e-4) << "turned back at block " << n / block << " sample " << n % block;
        ASSERT_GE(gain, -0.5 - 1e-4) << "beyond the new filter at block " << n / block;
        if (gain < 1.0 - 1e-4 && first == y.size()) first = n;
        if (gain > -0.5 + 1e-4)
          settled = y.size();
        else if (settled == y.size())
          settled = n;
        last = gain;
      }
      EXPECT_GE(first, static_cast<std::size_t>(commitAt * block)) << "moved before the commit";
      EXPECT_LT(settled, static_cast<std::size_t>((blocks - 5) * block)) << "did not reach the new filter";
      EXPECT_NEAR(last, -0.5, 1e-4);
      EXPECT_GE(settled - first, static_cast<std::size_t>(block)) << "a jump, not a fade";
      // The sine's own largest step in the old output, plus what a fade over one block can add.
      double level = 0.0;
      for (float v : yOld) level = std::max(level, std::fabs(static_cast<double>(v)));
      const double bound = level * 2.0 * M_PI * 300.0 / rate * 1.1 + 1.5 * peak * M_PI / (2.0 * block);
      for (std::size_t n = 1; n < y.size(); ++n) {
        ASSERT_LT(std::fabs(y[n] - y[n - 1]), bound) << "block " << n / block << " sample " << n % block;
      }
    }
  }
}

// A load that is cancelled, fails or is only invalidated never reaches the ears: with two lanes the
// filter that played goes on playing; with one lane a lane already written into stays on its
// bypass rather than play half a filter (the sub-sampling band has one set of filters: silence),
// and one not written into fades back to the filter it holds. The next whole load plays.
TEST(FilterLoader, LoadsThatDoNotFinishLeaveThePlayingFilter) {
  CacheBudget budget;  // invalidate needs a recorded entry
  enum Action { kCancelHalfWay, kFailThenCancel, kInvalidateThenCancel };
  enum Heard { kOld, kBypass };
  struct Stages {
    const char* name;
    Stage stage;
    std::function<zhdsp_config(int lanes)> config;
    zhdsp_test::Io io;
    int rate;
    std::function<Blob(float gain)> blob;
    std::size_t dirtyAfter;                 // bytes that store the first part of the filter in the lane
    std::function<void(Blob&)> breakLater;  // a later word refused (3 or 6)
    int failure;
  };
  const std::vector<std::pair<uint32_t, uint32_t>> routes = {{0, 0}, {1, 1}};
  auto word = [](Blob& b, std::size_t at, uint32_t value) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(value >> (8 * k));
  };
  const Stages stages[] = {
      {"room correction", Stage::kRoomCorrection, [](int lanes) { return config48(lanes); }, zhdsp_test::Io(2, 2),
       48000,
       [](float g) {
         return fiirBlob({{{g, g}, {}}, {{g}, {}}});
       },
       16 + 12 + 8, [&](Blob& b) { word(b, 36, 7); }, 3},  // channel 1 becomes 7: beyond the outputs
      {"Teltra", Stage::kTeltra,
       [](int lanes) {
         zhdsp_config config = teltraConfig();
         config.num_lanes = lanes;
         return config;
       },
       zhdsp_test::Io({1, 2}, {1, 1, 2}), 48000,
       [=](float g) {
         return teltraBlob({routes, routes, routes},
                           {{{0, 0, 0, 1.0f}, {1, 1, 0, 1.0f}}, {{0, 0, 3, g}, {1, 2, 0, g}}});
       },
       8 + 12 + 2 * 56, [&](Blob& b) { word(b, 8 + 12 + 2 * 56 + 4, 2); }, 6},  // section 1 of type 2
      {"sub-sampling", Stage::kSubSampling, [](int lanes) { return config48(lanes); }, zhdsp_test::Io(2, 2), 96000,
       [](float g) {
         return subSamplingBlob({{30, {g}}, {40, {g}}});
       },
       8 + 20, [&](Blob& b) { word(b, 8 + 20 + 12, 513); }, 3},  // cell 1 with 513 taps
  };
  struct Row {
    int stage;  // index into stages
    int lanes;
    Action action;
    Heard heard;
  };
  const Row rows[] = {
      {0, 2, kCancelHalfWay, kOld},    {0, 2, kFailThenCancel, kOld},    {0, 2, kInvalidateThenCancel, kOld},
      {0, 1, kCancelHalfWay, kBypass}, {0, 1, kFailThenCancel, kBypass}, {0, 1, kInvalidateThenCancel, kOld},
      {1, 2, kCancelHalfWay, kOld},    {1, 2, kFailThenCancel, kOld},    {1, 2, kInvalidateThenCancel, kOld},
      {1, 1, kCancelHalfWay, kBypass}, {1, 1, kFailThenCancel, kBypass}, {1, 1, kInvalidateThenCancel, kOld},
      {2, 2, kCancelHalfWay, kBypass}, {2, 2, kFailThenCancel, kBypass}, {2, 2, kInvalidateThenCancel, kOld},
      {2, 1, kCancelHalfWay, kBypass}, {2, 1, kFailThenCancel, kBypass}, {2, 1, kInvalidateThenCancel, kOld},
  };
  // Every row has ids of its own: a cache entry survives in memory that a later instance is given.
  int64_t ids = 100;
  for (const Row& row : rows) {
    const Stages& st = stages[row.stage];
    const int64_t oldId = ++ids, nextId = ++ids, lastId = ++ids;
    const char* actions[] = {"cancelled half way", "failed and cancelled", "invalidated and cancelled"};
    SCOPED_TRACE(std::string(st.name) + ", " + std::to_string(row.lanes) + " lanes, " + actions[row.action]);
    const int block = blockFor(st.rate);
    const std::size_t length = 1200;
    auto open = [&](Instance& instance, int64_t id) {
      return [&instance, &st, id](zhdsp_filter_loader** loader) { return openWithId(instance, st.stage, id, loader); };
    };
    // The bypass: the stage switched off (room correction, Teltra) or no band loaded (sub-sampling).
    Instance reference(st.config(row.lanes), st.io, st.rate, block);
    ASSERT_TRUE(reference.ok());
    runSilence(reference, 12, block);
    const auto bypass = impulseResponse(reference, block, length);

    Instance instance(st.config(row.lanes), st.io, st.rate, block);
    ASSERT_TRUE(instance.ok()) << instance.error();
    enableStage(instance.get(), st.stage);
    runSilence(instance, 12, block);
    loadFilter(instance, open(instance, oldId), st.blob(0.5f), 1000, block);
    const auto old = impulseResponse(instance, block, length);
    ASSERT_NE(old, bypass);

    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(openWithId(instance, st.stage, row.action == kInvalidateThenCancel ? oldId : nextId, &loader), 0);
    runSilence(instance, 12, block);  // one lane: the fade to the bypass that opening asked for
    Blob next = st.blob(0.25f);
    switch (row.action) {
      case kCancelHalfWay:
        EXPECT_EQ(feed(loader, Blob(next.begin(), next.begin() + st.dirtyAfter), next.size()).status, 1);
        break;
      case kFailThenCancel:
        st.breakLater(next);
        EXPECT_EQ(feed(loader, next, next.size()).status, st.failure);
        break;
      case kInvalidateThenCancel:
        EXPECT_EQ(zhdsp_filter_loader_invalidate(loader), st.stage == Stage::kSubSampling ? 9 : 0);
        if (row.lanes == 2 && st.stage != Stage::kSubSampling) {
          EXPECT_EQ(impulseResponse(instance, block, length), old) << "invalidate touched the playing lane";
        }
        break;
    }
    EXPECT_EQ(zhdsp_filter_loader_cancel(loader), 0);
    runSilence(instance, 12, block);
    const auto heard = impulseResponse(instance, block, length);
    const auto& expected = row.heard == kOld ? old : bypass;
    for (std::size_t o = 0; o < heard.size(); ++o) {
      for (std::size_t n = 0; n < length; ++n) ASSERT_NEAR(heard[o][n], expected[o][n], 1e-6f) << o << " " << n;
    }
    if (row.action == kInvalidateThenCancel && st.stage != Stage::kSubSampling) {
      // Forgotten: the id records afresh, so one junk byte is only the start of a blob.
      ASSERT_EQ(openWithId(instance, st.stage, oldId, &loader), 0);
      runSilence(instance, 12, block);
      const uint8_t junk = 0xAB;
      std::size_t taken = 0;
      EXPECT_EQ(zhdsp_filter_loader_write(loader, &junk, 1, &taken), 1);
      EXPECT_EQ(zhdsp_filter_loader_cancel(loader), 0);
      runSilence(instance, 12, block);
    }
    loadFilter(instance, open(instance, lastId), st.blob(0.125f), 1000, block);
    // A sub-sampling band that a load left bypassed stays so until it is switched on, as the
    // application does after every sub-sampling load.
    if (st.stage == Stage::kSubSampling) {
      ASSERT_EQ(zhdsp_sub_sampling_enable(instance.get(), 1), 0);
      runSilence(instance, 4, block);
    }
    const auto recovered = impulseResponse(instance, block, length);
    for (std::size_t o = 0; o < heard.size(); ++o) {
      for (std::size_t n = 0; n < length; ++n) {
        // A quarter of the old filter (the sub-sampling band adds to the low band).
        const float base = st.stage == Stage::kSubSampling ? bypass[o][n] : 0.0f;
        const float want = base + 0.25f * (old[o][n] - base);
        ASSERT_NEAR(recovered[o][n], want, 1e-6f) << "the next load, " << o << " " << n;
      }
    }
  }
}

}  // namespace
