// Loading filters into a running instance: the loader protocol and statuses, the blob checks,
// the lane handshake with the stage's switch, cancel, and the measured result of a load.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/AllocationCounter.h"
#include "support/AudioPathProbe.h"
#include "zdsp/zdsp_coefficients.h"
#include "zdsp_test_util.h"
#include "zhdsp/zhdsp_blob.h"
#include "zhdsp/zhdsp_tq_processor.h"
#include "zhdsp_test_util.h"

namespace {

using zhdsp_test::Channels;
using zhdsp_test::Instance;

using Blob = std::vector<uint8_t>;

// A blob from a builder, in the two passes the builders are made for.
Blob buildBlob(const std::function<int(zdsp_allocator*)>& builder) {
  zdsp_test::TwoPass passes;
  int status = 0;
  EXPECT_TRUE(passes.build([&](zdsp_allocator* a) { status = builder(a); }, 4)) << passes.error();
  EXPECT_EQ(status, 0);
  uint64_t size = zdsp_mem_measurer_size(&passes.measurer(), ZDSP_MEM_PERSISTENT, ZDSP_BANK_DEFAULT);
  const uint8_t* data = static_cast<const uint8_t*>(
      zdsp_auto_allocator_data(&passes.automatic(), ZDSP_MEM_PERSISTENT, ZDSP_BANK_DEFAULT));
  return Blob(data, data + size);
}

struct Fir {
  std::vector<float> taps;
  std::vector<zdsp_piir_section> sections;
};

Blob fiirBlob(const std::vector<Fir>& channels, uint32_t latency = 0) {
  return buildBlob([&](zdsp_allocator* a) {
    int status = zhdsp_rc_add_filter_header(a, ZHDSP_RC_TYPE_FIIR, latency, static_cast<uint32_t>(channels.size()));
    for (std::size_t c = 0; c < channels.size() && status == 0; ++c) {
      status = zhdsp_rc_add_fiir_channel(a, static_cast<uint32_t>(c), channels[c].taps.data(),
                                         static_cast<int32_t>(channels[c].taps.size()), channels[c].sections.data(),
                                         static_cast<int32_t>(channels[c].sections.size()));
    }
    return status;
  });
}

struct Fed {
  int status;
  std::size_t consumed;
  int calls;
};

// Writes the blob in pieces of at most `chunk` bytes while the loader asks for more.
Fed feed(zhdsp_filter_loader* loader, const Blob& blob, std::size_t chunk) {
  Fed fed{1, 0, 0};
  while (fed.consumed < blob.size() && fed.status == 1) {
    std::size_t n = std::min(chunk, blob.size() - fed.consumed);
    std::size_t taken = 0;
    fed.status = zhdsp_filter_loader_write(loader, blob.data() + fed.consumed, n, &taken);
    fed.consumed += taken;
    ++fed.calls;
  }
  return fed;
}

void runSilence(Instance& instance, int blocks, int block) {
  Channels in(instance.inputs(), block), out(instance.outputs(), block);
  for (int b = 0; b < blocks; ++b) ASSERT_EQ(instance.process(in, out, block), 0);
}

// The impulse response of every output to an impulse on every input at once, `length` samples.
std::vector<std::vector<float>> impulseResponse(Instance& instance, int block, std::size_t length) {
  std::vector<std::vector<float>> input(instance.inputs(), std::vector<float>((length / block + 1) * block, 0.0f));
  for (auto& channel : input) channel[0] = 1.0f;
  auto out = instance.run(input, block);
  for (auto& channel : out) channel.resize(length);
  return out;
}

zhdsp_config config48(int lanes) {
  zhdsp_config config = zhdsp_test::defaultConfig();
  config.num_lanes = lanes;
  config.dsp_gain = 1.0f;
  config.fiir_num_taps = 256;
  config.fiir_num_sections = 16;
  return config;
}

// Opens, feeds and commits a room-correction blob, then lets the fades run out.
void loadRoomCorrection(Instance& instance, const Blob& blob, std::size_t chunk, int block) {
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
  Fed fed{4, 0, 0};
  for (int attempt = 0; attempt < 100 && fed.status == 4; ++attempt) {
    fed = feed(loader, blob, chunk);
    if (fed.status == 4) runSilence(instance, 1, block);
  }
  ASSERT_EQ(fed.status, 2);
  ASSERT_EQ(fed.consumed, blob.size());
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  runSilence(instance, 40, block);
}

TEST(FilterLoader, StatusTexts) {
  const char* texts[] = {
      "Success",        "Load more",        "Ready to commit",        "Load failed",         "Load not ready",
      "Invalid handle", "Invalid argument", "Invalid filter version", "Invalid filter type", "Operation not supported"};
  for (int s = 0; s <= 9; ++s) EXPECT_STREQ(zhdsp_filter_loader_strerror(s), texts[s]);
  EXPECT_STREQ(zhdsp_filter_loader_strerror(10), "Unknown");
  EXPECT_STREQ(zhdsp_filter_loader_strerror(-1), "Unknown");
}

// One call per record when the whole blob is offered; one byte per call reaches the same end
// after exactly the blob's bytes; either way the instance then plays the filter.
TEST(FilterLoader, FiirBlobWholeOrByteByByteLoadsTheFilter) {
  const int block = 128;
  std::vector<Fir> filters(2);
  filters[0].taps = zdsp_test::randomSignal(200, 1, 0.3f);
  filters[1].taps = zdsp_test::randomSignal(37, 2, 0.3f);
  filters[1].sections = {{-1.2f, 0.5f, 0.2f, -0.1f}};
  const Blob blob = fiirBlob(filters);
  ASSERT_EQ(blob.size(), 16u + 12 + 200 * 4 + 12 + 37 * 4 + 16);

  for (std::size_t chunk : {blob.size(), std::size_t{1}, std::size_t{7}}) {
    for (int lanes : {1, 2}) {
      Instance instance(config48(lanes), 2, 2, 48000, block);
      ASSERT_TRUE(instance.ok());
      ASSERT_EQ(zhdsp_drc_enable(instance.get(), 1), 0);
      runSilence(instance, 2, block);
      zhdsp_filter_loader* loader = nullptr;
      ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
      if (chunk == blob.size()) {
        Fed first{0, 0, 0};
        first.status = zhdsp_filter_loader_write(loader, blob.data(), blob.size(), &first.consumed);
        if (first.status == 4) {  // one lane: the stage first fades to its bypass
          runSilence(instance, 10, block);
          first.status = zhdsp_filter_loader_write(loader, blob.data(), blob.size(), &first.consumed);
        }
        EXPECT_EQ(first.status, 1);
        EXPECT_EQ(first.consumed, 16u);
      }
      runSilence(instance, 10, block);
      zhdsp_filter_loader* again = nullptr;
      ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &again, nullptr, -1), 0);  // opening again starts over
      Fed fed = feed(again, blob, chunk);
      EXPECT_EQ(fed.status, 2) << chunk;
      EXPECT_EQ(fed.consumed, blob.size());
      if (chunk == 1) {
        EXPECT_EQ(static_cast<std::size_t>(fed.calls), blob.size());
      }
      if (chunk == blob.size()) {
        EXPECT_EQ(fed.calls, 6);  // header, channel 0 and its taps, channel 1, its taps and sections
      }
      ASSERT_EQ(zhdsp_filter_loader_commit(again), 0);
      runSilence(instance, 40, block);

      auto response = impulseResponse(instance, block, 400);
      EXPECT_EQ(zhdsp_get_latency(instance.get()), 0);
      // Channel 1: the FIR head, then the section's tail fed with the input delayed by the head.
      std::vector<double> tail(400, 0.0);
      double s1 = 0.0, s2 = 0.0;
      for (int n = 0; n < 400; ++n) {
        double x = n == 37 ? 1.0 : 0.0;
        double w = x - (-1.2) * s1 - 0.5 * s2;
        tail[n] = 0.2 * w + (-0.1) * s1;
        s2 = s1;
        s1 = w;
      }
      for (int n = 0; n < 400; ++n) {
        double expected0 = n < 200 ? filters[0].taps[n] : 0.0;
        double expected1 = (n < 37 ? filters[1].taps[n] : 0.0) + tail[n];
        ASSERT_NEAR(response[0][n], expected0, 1e-5) << "lanes " << lanes << " chunk " << chunk << " n " << n;
        ASSERT_NEAR(response[1][n], expected1, 1e-5) << "lanes " << lanes << " chunk " << chunk << " n " << n;
      }
    }
  }
}

// The latency word of a loaded filter is added to the instance's latency, scaled to the device rate.
TEST(FilterLoader, LatencyWordAddsToTheReportedLatency) {
  for (int rate : {48000, 96000}) {
    Instance instance(config48(2), 2, 2, rate, rate == 48000 ? 128 : 256);
    ASSERT_TRUE(instance.ok());
    const int before = zhdsp_get_latency(instance.get());
    zhdsp_drc_enable(instance.get(), 1);
    loadRoomCorrection(instance, fiirBlob({{{1.0f}, {}}, {{1.0f}, {}}}, 37), 1000, rate == 48000 ? 128 : 256);
    EXPECT_EQ(zhdsp_get_latency(instance.get()), before + 37 * (rate / 48000));
  }
}

// At 96 kHz the room correction runs at 48 kHz inside the split: a loaded tap three samples late
// arrives six device samples late, through the split's round trip.
TEST(FilterLoader, RoomCorrectionAt96kRunsAtHalfTheRate) {
  const int block = 256;
  Instance plain(config48(2), 2, 2, 96000, block);
  Instance loaded(config48(2), 2, 2, 96000, block);
  ASSERT_TRUE(plain.ok() && loaded.ok());
  zhdsp_drc_enable(loaded.get(), 1);
  std::vector<float> late = {0.0f, 0.0f, 0.0f, 0.5f};
  loadRoomCorrection(loaded, fiirBlob({{late, {}}, {late, {}}}), 1000, block);
  runSilence(plain, 40, block);
  auto reference = impulseResponse(plain, block, 600);
  auto response = impulseResponse(loaded, block, 600);
  for (int n = 0; n < 600; ++n) {
    float expected = n >= 6 ? 0.5f * reference[0][n - 6] : 0.0f;
    ASSERT_NEAR(response[0][n], expected, 1e-5f) << n;
  }
}

TEST(FilterLoader, FiirChecksAnswerTheirStatus) {
  struct Case {
    const char* name;
    std::function<void(Blob&)> change;  // edits the words of a valid two-channel blob
    int status;
  };
  auto word = [](Blob& b, std::size_t index, uint32_t value) {
    for (int k = 0; k < 4; ++k) b[4 * index + k] = static_cast<uint8_t>(value >> (8 * k));
  };
  // Words: 0..3 header; 4..6 channel 0 {0, 4 taps, 0 sections}, 7..10 taps; 11..13 channel 1.
  const Case cases[] = {
      {"type 1 with a wrong version",
       [&](Blob& b) {
         word(b, 1, 1);
         word(b, 0, 9);
       },
       8},
      {"version 2", [&](Blob& b) { word(b, 0, 2); }, 7},
      {"channel 64", [&](Blob& b) { word(b, 4, 64); }, 3},
      {"channel twice", [&](Blob& b) { word(b, 11, 0); }, 3},
      {"channel beyond the outputs", [&](Blob& b) { word(b, 11, 5); }, 3},
      {"too many taps", [&](Blob& b) { word(b, 5, 257); }, 3},
      {"negative taps", [&](Blob& b) { word(b, 5, 0xffffffffu); }, 3},
      {"too many sections", [&](Blob& b) { word(b, 6, 17); }, 3},
      {"negative sections", [&](Blob& b) { word(b, 6, 0x80000000u); }, 3},
      {"valid", [](Blob&) {}, 2},
  };
  const Blob valid = fiirBlob({{{0.1f, 0.2f, 0.3f, 0.4f}, {}}, {{0.5f}, {}}});
  for (const Case& c : cases) {
    Instance instance(config48(2), 2, 2, 48000, 128);
    ASSERT_TRUE(instance.ok());
    Blob blob = valid;
    c.change(blob);
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
    Fed fed = feed(loader, blob, blob.size());
    EXPECT_EQ(fed.status, c.status) << c.name;
    EXPECT_EQ(zhdsp_filter_loader_commit(loader), c.status == 2 ? 0 : 3) << c.name;
    EXPECT_EQ(zhdsp_filter_loader_cancel(loader), 0) << c.name;
  }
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

// Two lanes: each load goes into the lane that is not playing, and commit fades over to it.
TEST(FilterLoader, TwoLanesAlternateAndTheFadeSwitchesTheActiveLane) {
  const int block = 128;
  Instance instance(config48(2), 2, 2, 48000, block);
  ASSERT_TRUE(instance.ok());
  zhdsp_drc_enable(instance.get(), 1);
  runSilence(instance, 12, block);
  const Blob a = fiirBlob({{{0.5f}, {}}, {{0.5f}, {}}});
  const Blob b = fiirBlob({{{0.25f}, {}}, {{0.25f}, {}}});
  loadRoomCorrection(instance, a, 1000, block);
  EXPECT_NEAR(impulseResponse(instance, block, 4)[0][0], 0.5f, 1e-6f);
  loadRoomCorrection(instance, b, 1000, block);
  EXPECT_NEAR(impulseResponse(instance, block, 4)[0][0], 0.25f, 1e-6f);
  loadRoomCorrection(instance, a, 1000, block);
  EXPECT_NEAR(impulseResponse(instance, block, 4)[0][0], 0.5f, 1e-6f);
}

// One lane: writes wait for the fade to the bypass; a stage that was disabled stays bypassed.
TEST(FilterLoader, OneLaneWaitsForTheBypassAndKeepsADisabledStageBypassed) {
  const int block = 128;
  Instance instance(config48(1), 2, 2, 48000, block);
  ASSERT_TRUE(instance.ok());
  zhdsp_drc_enable(instance.get(), 1);
  runSilence(instance, 12, block);
  const Blob blob = fiirBlob({{{0.5f}, {}}, {{0.5f}, {}}});
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
  std::size_t consumed = 0;
  EXPECT_EQ(zhdsp_filter_loader_write(loader, blob.data(), blob.size(), &consumed), 4);
  EXPECT_EQ(consumed, 0u);
  runSilence(instance, 10, block);  // the 20 ms fade to the bypass
  EXPECT_EQ(feed(loader, blob, blob.size()).status, 2);
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  runSilence(instance, 12, block);
  EXPECT_NEAR(impulseResponse(instance, block, 4)[0][0], 0.5f, 1e-6f);

  // Disabled: the stage passes audio; a load goes straight in and leaves it bypassed.
  zhdsp_drc_enable(instance.get(), 0);
  runSilence(instance, 12, block);
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
  EXPECT_EQ(feed(loader, fiirBlob({{{0.25f}, {}}, {{0.25f}, {}}}), 1000).status, 2);
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  runSilence(instance, 12, block);
  EXPECT_NEAR(impulseResponse(instance, block, 4)[0][0], 1.0f, 1e-6f) << "still the pass-through bypass";
  zhdsp_drc_enable(instance.get(), 1);
  runSilence(instance, 12, block);
  EXPECT_NEAR(impulseResponse(instance, block, 4)[0][0], 0.25f, 1e-6f);
}

TEST(FilterLoader, LoadingAndProcessingDoNotAllocate) {
  const int block = 128;
  Instance instance(config48(2), 2, 2, 48000, block);
  ASSERT_TRUE(instance.ok());
  zhdsp_drc_enable(instance.get(), 1);
  const Blob blob = fiirBlob({{zdsp_test::randomSignal(256, 3), {{0.1f, 0.0f, 0.1f, 0.0f}}}, {{1.0f}, {}}});
  Channels in(2, block, 0.1f), out(2, block);
  testsupport::AllocationCounter counter;
  for (int round = 0; round < 3; ++round) {
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
    Fed fed = feed(loader, blob, 13);
    ASSERT_EQ(fed.status, 2);
    ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
    for (int b = 0; b < 20; ++b) ASSERT_EQ(instance.process(in, out, block), 0);
  }
  EXPECT_EQ(counter.stop(), 0u);
}

// Above 48 kHz the full-rate band comes from the sub-sampling filter: with it loaded, the
// response grows by the filter's taps at its delay.
TEST(SubSamplingLoader, LoadedFilterAddsTheFullRateBand) {
  const int block = 256;
  Instance plain(config48(2), 2, 2, 96000, block);
  Instance loaded(config48(2), 2, 2, 96000, block);
  ASSERT_TRUE(plain.ok() && loaded.ok());
  const std::vector<float> taps = zdsp_test::randomSignal(64, 5, 0.2f);
  const Blob blob = buildBlob([&](zdsp_allocator* a) {
    int status = zhdsp_sub_sampling_add_filter_header(a, 2);
    if (status == 0) status = zhdsp_sub_sampling_add_cell(a, 0, 0, 10, taps.data(), 64);
    if (status == 0) status = zhdsp_sub_sampling_add_cell(a, 1, 1, 20, taps.data(), 64);
    return status;
  });
  ASSERT_EQ(blob.size(), 8u + 2 * (16 + 64 * 4));
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_sub_sampling_load_filter(loaded.get(), &loader), 0);
  Fed fed = feed(loader, blob, 1);
  ASSERT_EQ(fed.status, 2);
  ASSERT_EQ(fed.consumed, blob.size());
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  runSilence(plain, 4, block);
  runSilence(loaded, 4, block);
  auto reference = impulseResponse(plain, block, 400);
  auto response = impulseResponse(loaded, block, 400);
  const float gain = 1.0f;
  for (int c = 0; c < 2; ++c) {
    int delay = c == 0 ? 10 : 20;
    for (int n = 0; n < 400; ++n) {
      float band = n >= delay && n < delay + 64 ? gain * taps[n - delay] : 0.0f;
      ASSERT_NEAR(response[c][n] - reference[c][n], band, 1e-5f) << c << " " << n;
    }
  }
}

TEST(SubSamplingLoader, ChecksAnswerTheirStatusAndLog) {
  struct Captured {
    std::vector<std::string> messages;
  } captured;
  zhdsp_set_log_callback(
      [](const char*, int, const char* message, int level, void* user) {
        if (level == ZDSP_LOG_ERROR) static_cast<Captured*>(user)->messages.emplace_back(message);
      },
      &captured);
  auto words = [](std::vector<uint32_t> w) {
    Blob b(w.size() * 4);
    for (std::size_t i = 0; i < w.size(); ++i) {
      for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<uint8_t>(w[i] >> (8 * k));
    }
    return b;
  };
  struct Case {
    const char* name;
    Blob blob;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"version 3", words({3, 1}), 3, nullptr},
      {"version 1, 513 taps", words({1, 1, 0, 0, 513}), 3, "Filter has too many taps, 513 vs 512"},
      {"version 1, negative taps", words({1, 1, 0, 0, 0xffffffffu}), 3, "Filter has too many taps, 4294967295 vs 512"},
      {"version 1, channel twice", words({1, 2, 0, 0, 0, 0, 0, 0}), 3, "Filter cell 0 already processed"},
      {"version 2, beyond the cell's taps", words({2, 1, 0, 0, 0, 65}), 3, nullptr},
      {"version 2, negative taps", words({2, 1, 0, 0, 0, 0x80000000u}), 3,
       "Filter has too many taps, 2147483648 vs 512"},
      {"version 1, two channels", words({1, 2, 1, 0, 0, 0, 3, 0}), 2, nullptr},
      {"version 2, no cells", words({2, 0}), 2, nullptr},
  };
  for (const Case& c : cases) {
    captured.messages.clear();
    Instance instance(config48(2), 2, 2, 96000, 256);
    ASSERT_TRUE(instance.ok());
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_sub_sampling_load_filter(instance.get(), &loader), 0);
    Blob blob = c.blob;
    if (std::string(c.name) == "version 2, beyond the cell's taps") blob.resize(blob.size() + 65 * 4, 0);
    EXPECT_EQ(feed(loader, blob, 1).status, c.status) << c.name;
    if (c.message != nullptr) {
      ASSERT_FALSE(captured.messages.empty()) << c.name;
      EXPECT_EQ(captured.messages.back(), c.message) << c.name;
    }
    if (c.status == 2) {
      EXPECT_EQ(zhdsp_filter_loader_commit(loader), 0);
    } else {
      EXPECT_EQ(zhdsp_filter_loader_cancel(loader), 0);
    }
  }
  zhdsp_set_log_callback(nullptr, nullptr);
}

TEST(FilterBlobs, DummyFiltersHaveTheLargestSizes) {
  zhdsp_config config = zhdsp_test::defaultConfig();
  zhdsp_test::Io io(3, 3);
  // Measured with the default alignment: at least the bytes of the blob itself.
  const uint64_t rcBytes = 16u + 3 * (12 + 1024 * 4 + 32 * 16);
  const uint64_t ssBytes = 8u + 3 * (16 + 64 * 4);
  EXPECT_GE(zhdsp_rc_get_size(&config, &io.config), rcBytes);
  EXPECT_LT(zhdsp_rc_get_size(&config, &io.config), rcBytes + 1024);
  EXPECT_GE(zhdsp_sub_sampling_get_size(&config, &io.config), ssBytes);
  EXPECT_EQ(buildBlob([&](zdsp_allocator* a) { return zhdsp_rc_create_dummy_filter(a, &config, &io.config); }).size(),
            rcBytes);
  EXPECT_EQ(buildBlob([&](zdsp_allocator* a) {
              return zhdsp_sub_sampling_create_dummy_filter(a, &config, &io.config);
            }).size(),
            ssBytes);
  // The dummy loads: it is the largest blob the loader takes.
  Instance instance(config48(2), 3, 3, 48000, 128);
  ASSERT_TRUE(instance.ok());
  zhdsp_config small = config48(2);
  Blob dummy = buildBlob([&](zdsp_allocator* a) { return zhdsp_rc_create_dummy_filter(a, &small, &io.config); });
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
  EXPECT_EQ(feed(loader, dummy, dummy.size()).status, 2);
}

}  // namespace

namespace {

struct DrCell {
  uint32_t input;
  uint32_t output;
  int32_t delay;
  std::vector<float> low;
  std::vector<float> high;
};

Blob drfirBlob(const std::vector<DrCell>& cells, uint32_t latency = 0) {
  return buildBlob([&](zdsp_allocator* a) {
    int status = zhdsp_rc_add_filter_header(a, ZHDSP_RC_TYPE_DRFIR, latency, static_cast<uint32_t>(cells.size()));
    for (std::size_t k = 0; k < cells.size() && status == 0; ++k) {
      const DrCell& c = cells[k];
      status = zhdsp_rc_add_drfir_channel(a, static_cast<uint32_t>(k), c.input, c.output, c.delay, c.low.data(),
                                          static_cast<int32_t>(c.low.size()), c.high.data(),
                                          static_cast<int32_t>(c.high.size()));
    }
    return status;
  });
}

zhdsp_config drfirConfig(int lanes) {
  zhdsp_config config = config48(lanes);
  config.harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR;
  config.drfir_num_lo_taps = 512;
  config.drfir_num_hi_taps = 256;
  return config;
}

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

}  // namespace

namespace {

// Four full-range inputs in two groups into six outputs with two subwoofers.
TEST(TeltraProcessor, SectionsFollowTheChannels) {
  zhdsp_test::ensureLibrary();
  zhdsp_config config = zhdsp_test::defaultConfig();
  config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_IIR;
  zhdsp_test::Io io({1, 1, 2, 2}, {1, 1, 1, 1, 2, 2});
  zdsp_test::Heap heap;
  zhdsp_tq_processor* tq = nullptr;
  zhdsp_tq_processor_alloc(heap.get(), &tq, &config, &io.config, 64);
  ASSERT_TRUE(heap.good());
  ASSERT_EQ(zhdsp_tq_processor_init(tq, &config, &io.config, 64), 0);
  EXPECT_EQ(tq->num_channels, 10);
  EXPECT_EQ(zhdsp_tq_processor_get_iir_section(tq, 0)->num_cells, 8);
  EXPECT_EQ(zhdsp_tq_processor_get_iir_section(tq, 1)->num_cells, 6);
  EXPECT_EQ(zhdsp_tq_processor_get_dg_section(tq, 2)->num_cells, 4 + 2 * 6);
  EXPECT_EQ(zhdsp_tq_processor_get_iir_section(tq, 3)->num_cells, 10);
  EXPECT_EQ(zhdsp_tq_processor_get_dg_section(tq, 4)->num_cells, 10);
  EXPECT_EQ(zhdsp_tq_processor_get_iir_section(tq, 2), nullptr);
  zhdsp_tq_iir_section* s0 = zhdsp_tq_processor_get_iir_section(tq, 0);
  const zdsp_iir_section pass{0, 0, 1, 0, 0};
  EXPECT_EQ(zhdsp_tq_iir_section_set_coeffs(s0, 8, 0, 0, &pass, 1), 3);
  EXPECT_EQ(zhdsp_tq_iir_section_set_coeffs(s0, 7, 0, 0, &pass, 1), 0);
  zhdsp_tq_dg_section* s4 = zhdsp_tq_processor_get_dg_section(tq, 4);
  EXPECT_EQ(zhdsp_tq_dg_section_set_delay_gain(s4, 0, 0, 0, 150, 1.0f), 0);
  EXPECT_EQ(zhdsp_tq_dg_section_set_delay_gain(s4, 1, 0, 0, 151, 1.0f), 3);
  EXPECT_EQ(zhdsp_tq_dg_section_set_delay_gain(s4, -1, 0, 0, 0, 1.0f), 3);
  EXPECT_EQ(zhdsp_tq_dg_section_set_delay_gain(zhdsp_tq_processor_get_dg_section(tq, 2), 0, 0, 0, 1, 1.0f), 3);

  // Every input an LFE: no group, no Teltra section to build.
  zhdsp_test::Io lfe({ZHDSP_INPUT_GROUP_LFE, ZHDSP_INPUT_GROUP_LFE}, {1, 2});
  zdsp_test::Heap other;
  zhdsp_tq_processor_alloc(other.get(), &tq, &config, &lfe.config, 64);
  EXPECT_FALSE(other.good());
  EXPECT_EQ(zdsp_test::takeLastError(), "TQ not supported");
}

struct TqCell {
  uint32_t input;
  uint32_t output;
  int32_t delay;
  float gain;
};

// A Teltra blob of pass-through IIR cells on the given routes and the given delay/gain cells.
Blob teltraBlob(const std::vector<std::vector<std::pair<uint32_t, uint32_t>>>& iir,
                const std::vector<std::vector<TqCell>>& dg) {
  return buildBlob([&](zdsp_allocator* a) {
    int status = zhdsp_tq_add_filter_header(a, 5);
    int i = 0, d = 0;
    for (uint32_t s = 0; s < 5 && status == 0; ++s) {
      bool isIir = s == 0 || s == 1 || s == 3;
      if (isIir) {
        const auto& cells = iir[i++];
        status = zhdsp_tq_add_section_header(a, ZHDSP_TQ_TYPE_IIR, s, static_cast<uint32_t>(cells.size()));
        for (uint32_t c = 0; c < cells.size() && status == 0; ++c) {
          status = zhdsp_tq_add_iir_cell(a, c, cells[c].first, cells[c].second, nullptr, 2);
        }
      } else {
        const auto& cells = dg[d++];
        status = zhdsp_tq_add_section_header(a, ZHDSP_TQ_TYPE_DELAY_GAIN, s, static_cast<uint32_t>(cells.size()));
        for (uint32_t c = 0; c < cells.size() && status == 0; ++c) {
          status = zhdsp_tq_add_delay_gain_cell(a, c, cells[c].input, cells[c].output, cells[c].delay, cells[c].gain);
        }
      }
    }
    return status;
  });
}

zhdsp_config teltraConfig() {
  zhdsp_config config = config48(2);
  config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_IIR;
  return config;
}

// Two inputs into two full-range speakers and a subwoofer (sections 2 -> 4 -> 4 -> 5 -> 5 -> 3):
// input 0 reaches output 0 at half gain 7 samples late, input 1 reaches the subwoofer.
TEST(TeltraLoader, LoadedSectionsRouteAndScale) {
  const int block = 128;
  zhdsp_test::Io io({1, 2}, {1, 1, 2});
  Instance instance(teltraConfig(), io, 48000, block);
  ASSERT_TRUE(instance.ok()) << instance.error();
  zhdsp_tq_enable(instance.get(), 1);
  runSilence(instance, 12, block);
  const Blob blob = teltraBlob({{{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}},
                               {{{0, 0, 0, 1.0f}, {1, 1, 0, 1.0f}}, {{0, 0, 7, 0.5f}, {1, 2, 0, 1.0f}}});
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_tq_load_filter(instance.get(), &loader, 0), 0);
  Fed fed = feed(loader, blob, 1);
  ASSERT_EQ(fed.status, 2);
  ASSERT_EQ(fed.consumed, blob.size());
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  runSilence(instance, 12, block);
  std::vector<std::vector<float>> input(2, std::vector<float>(1024, 0.0f));
  input[0][0] = 1.0f;
  input[1][100] = 1.0f;
  auto out = instance.run(input, block);
  for (int n = 0; n < 1024; ++n) {
    ASSERT_NEAR(out[0][n], n == 7 ? 0.5f : 0.0f, 1e-6f) << n;
    ASSERT_NEAR(out[1][n], 0.0f, 1e-6f) << n;
    ASSERT_NEAR(out[2][n], n == 100 ? 1.0f : 0.0f, 1e-6f) << n;
  }
}

TEST(TeltraLoader, ChecksAnswerTheirStatus) {
  auto words = [](std::vector<uint32_t> w) {
    Blob b(w.size() * 4);
    for (std::size_t i = 0; i < w.size(); ++i) {
      for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<uint8_t>(w[i] >> (8 * k));
    }
    return b;
  };
  struct Case {
    const char* name;
    Blob blob;
    int status;
  };
  const Case cases[] = {
      {"version 2", words({2, 5}), 7},
      {"section 5", words({1, 5, 5, 0, 1}), 6},
      {"type 2", words({1, 5, 0, 2, 1}), 6},
      {"section 1 twice", words({1, 5, 1, 0, 0, 1, 0, 0}), 6},
      {"section 2 as IIR", words({1, 5, 2, 0, 1, 0, 0, 0, 1}), 6},
      {"no biquads", words({1, 5, 0, 0, 1, 0, 0, 0, 0}), 6},
      {"more biquads than a cell holds", words({1, 5, 0, 0, 1, 0, 0, 0, 5}), 6},
      {"ten biquads", words({1, 5, 0, 0, 1, 0, 0, 0, 10}), 6},
      {"negative biquads", words({1, 5, 0, 0, 1, 0, 0, 0, 0xffffffffu}), 6},
      {"cell beyond the section", words({1, 5, 2, 1, 1, 99, 0, 0, 0, 0x3f800000u}), 3},
      {"delay in section 2", words({1, 5, 2, 1, 1, 0, 0, 0, 1, 0x3f800000u}), 3},
      {"empty sections complete", words({1, 5, 0, 0, 0, 1, 0, 0, 2, 1, 0, 3, 0, 0, 4, 1, 0}), 2},
  };
  zhdsp_test::Io io({1, 2}, {1, 1, 2});
  for (const Case& c : cases) {
    Instance instance(teltraConfig(), io, 48000, 128);
    ASSERT_TRUE(instance.ok());
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_tq_load_filter(instance.get(), &loader, 0), 0);
    EXPECT_EQ(feed(loader, c.blob, c.blob.size()).status, c.status) << c.name;
    EXPECT_EQ(zhdsp_filter_loader_cancel(loader), 0);
  }
  zhdsp_config full = drfirConfig(2);
  full.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;
  Instance none(full, 2, 2, 48000, 128);
  ASSERT_TRUE(none.ok());
  zhdsp_filter_loader* loader = nullptr;
  EXPECT_EQ(zhdsp_tq_load_filter(none.get(), &loader, 0), 1) << "the full topology has no Teltra stage";
}

TEST(FilterBlobs, TeltraDummyLoads) {
  zhdsp_config config = teltraConfig();
  zhdsp_test::Io io({1, 1, 2, ZHDSP_INPUT_GROUP_LFE}, {1, 1, 1, 2});
  Blob dummy = buildBlob([&](zdsp_allocator* a) { return zhdsp_tq_create_dummy_filter(a, &config, &io.config); });
  EXPECT_GE(zhdsp_tq_get_size(&config, &io.config), dummy.size());
  Instance instance(config, io, 48000, 128);
  ASSERT_TRUE(instance.ok()) << instance.error();
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_tq_load_filter(instance.get(), &loader, 0), 0);
  EXPECT_EQ(feed(loader, dummy, dummy.size()).status, 2);
  EXPECT_EQ(zhdsp_filter_loader_commit(loader), 0);
}

}  // namespace

namespace {

zhdsp_config mrfirConfig() {
  zhdsp_config config = config48(2);
  config.harth_topology = ZHDSP_HARTH_TOPOLOGY_MRFIR;
  return config;
}

// Layer 0 (full rate) cells behind its bulk delay; the other layers present but empty.
Blob mrfirBlob(const std::vector<float>& t0, const std::vector<float>& t1, uint32_t delay, uint32_t latency = 0) {
  return buildBlob([&](zdsp_allocator* a) {
    const zdsp_iir_section pass{0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    int status = zhdsp_rc_add_mrfir_filter_header(a, latency, 1, 4);
    if (status == 0) status = zhdsp_rc_add_mrfir_factor(a, 4, 1, 1);
    if (status == 0) status = zhdsp_rc_add_mrfir_factor_stage_iir(a, 0, 4, &pass, 1);
    if (status == 0) status = zhdsp_rc_add_mrfir_layer(a, 0, -1, delay, 2);
    if (status == 0) status = zhdsp_rc_add_mrfir_cell(a, 0, 0, 0, 0, t0.data(), static_cast<int32_t>(t0.size()));
    if (status == 0) status = zhdsp_rc_add_mrfir_cell(a, 1, 1, 1, 0, t1.data(), static_cast<int32_t>(t1.size()));
    for (uint32_t layer = 1; layer < 4 && status == 0; ++layer) status = zhdsp_rc_add_mrfir_layer(a, layer, 0, 0, 0);
    return status;
  });
}

TEST(MrfirLoader, FullRateLayerPlaysItsCellsBehindTheBulkDelay) {
  const int block = 128;
  const std::vector<float> t0 = zdsp_test::randomSignal(256, 21, 0.3f);
  const std::vector<float> t1 = {0.0f, 0.5f};
  const Blob blob = mrfirBlob(t0, t1, 10, 12);
  for (std::size_t chunk : {blob.size(), std::size_t{1}}) {
    Instance instance(mrfirConfig(), 2, 2, 48000, block);
    ASSERT_TRUE(instance.ok()) << instance.error();
    zhdsp_drc_enable(instance.get(), 1);
    runSilence(instance, 12, block);
    loadRoomCorrection(instance, blob, chunk, block);
    EXPECT_EQ(zhdsp_get_latency(instance.get()), 12) << "the latency word alone";
    auto response = impulseResponse(instance, block, 400);
    for (int n = 0; n < 400; ++n) {
      float expected0 = n >= 10 && n < 266 ? t0[n - 10] : 0.0f;
      float expected1 = n == 11 ? 0.5f : 0.0f;
      ASSERT_NEAR(response[0][n], expected0, 1e-5f) << chunk << " " << n;
      ASSERT_NEAR(response[1][n], expected1, 1e-5f) << chunk << " " << n;
    }
  }
}

TEST(MrfirLoader, ChecksAnswerTheirStatus) {
  auto words = [](std::vector<uint32_t> w) {
    Blob b(w.size() * 4);
    for (std::size_t i = 0; i < w.size(); ++i) {
      for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<uint8_t>(w[i] >> (8 * k));
    }
    return b;
  };
  const uint32_t one = 0x3f800000u;
  // header + resampling {1 factor, 4 layers} + factor {4, IIR, 1 stage} + stage {0, 4, 1} + biquad
  const std::vector<uint32_t> head = {1, 2, 0, 0, 1, 4, 4, 1, 1, 0, 4, 1, 0, 0, one, 0, 0};
  auto with = [&](std::vector<uint32_t> rest) {
    std::vector<uint32_t> w = head;
    w.insert(w.end(), rest.begin(), rest.end());
    return words(w);
  };
  struct Case {
    const char* name;
    Blob blob;
    int status;
  };
  const Case cases[] = {
      {"type 1", words({1, 1, 0, 0}), 8},
      {"version 3", words({3, 2, 0, 0}), 7},
      {"four factors", words({1, 2, 0, 0, 4, 4}), 3},
      {"three layers", words({1, 2, 0, 0, 1, 3}), 3},
      {"total factor 3", words({1, 2, 0, 0, 1, 4, 3, 1, 1}), 3},
      {"four stages", words({1, 2, 0, 0, 1, 4, 4, 1, 4}), 3},
      {"stage number 1 first", words({1, 2, 0, 0, 1, 4, 4, 1, 1, 1, 4, 1}), 3},
      {"FIR stage", words({1, 2, 0, 0, 1, 4, 4, 0, 1, 0, 4, 8, 0, 0}), 9},
      {"more biquads than the buffer", words({1, 2, 0, 0, 1, 4, 4, 1, 1, 0, 4, 52}), 3},
      {"more biquads than mrfir_num_sos", words({1, 2, 0, 0, 1, 4, 4, 1, 1, 0, 4, 4}), 3},
      {"layer 1 first", with({1, 0, 0, 0}), 3},
      {"variant -1 on layer 1", with({0, 0xffffffffu, 0, 0, 1, 0xffffffffu, 0, 0}), 3},
      {"cell input 64", with({0, 0xffffffffu, 0, 1, 0, 64, 0, 0, 1}), 3},
      {"cell input -1", with({0, 0xffffffffu, 0, 1, 0, 0xffffffffu, 0, 0, 1}), 3},
      {"cell output 64", with({0, 0xffffffffu, 0, 1, 0, 0, 64, 0, 1}), 3},
      {"cell output -16", with({0, 0xffffffffu, 0, 1, 0, 0, 0xfffffff0u, 0, 1}), 3},
      {"cell taps -1", with({0, 0xffffffffu, 0, 1, 0, 0, 0, 0, 0xffffffffu}), 3},
      {"cell reserved word", with({0, 0xffffffffu, 0, 1, 0, 0, 0, 7, 1}), 9},
      {"cell with 257 taps", with({0, 0xffffffffu, 0, 1, 0, 0, 0, 0, 257}), 3},
      {"cell number skips", with({0, 0xffffffffu, 0, 1, 1, 0, 0, 0, 1}), 3},
      {"bulk delay beyond the line", with({0, 0xffffffffu, 5000, 0}), 3},
      {"complete", with({0, 0xffffffffu, 0, 1, 0, 0, 0, 0, 1, one, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}), 2},
  };
  for (const Case& c : cases) {
    Instance instance(mrfirConfig(), 2, 2, 48000, 128);
    ASSERT_TRUE(instance.ok()) << instance.error();
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
    Blob blob = c.blob;
    // 4 biquads fit the buffer (256 floats) but not the 3 resampling biquads: refused once they arrive.
    if (std::string(c.name) == "more biquads than mrfir_num_sos") blob.resize(blob.size() + 4 * 20, 0);
    EXPECT_EQ(feed(loader, blob, blob.size()).status, c.status) << c.name;
    if (c.status == 2) {
      std::size_t consumed = 0;
      uint8_t byte = 0;
      EXPECT_EQ(zhdsp_filter_loader_write(loader, &byte, 1, &consumed), 2) << "after the blob";
      EXPECT_EQ(zhdsp_filter_loader_commit(loader), 0);
    } else {
      EXPECT_EQ(zhdsp_filter_loader_cancel(loader), 0);
    }
  }
}

TEST(FilterBlobs, MrfirDummyLoads) {
  zhdsp_config config = mrfirConfig();
  config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;
  zhdsp_test::Io io(2, 3);
  Blob dummy = buildBlob([&](zdsp_allocator* a) { return zhdsp_rc_create_dummy_filter(a, &config, &io.config); });
  Instance instance(config, 2, 3, 48000, 128);
  ASSERT_TRUE(instance.ok()) << instance.error();
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
  EXPECT_EQ(feed(loader, dummy, dummy.size()).status, 2);
  EXPECT_EQ(zhdsp_filter_loader_commit(loader), 0);
}

}  // namespace

namespace {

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

}  // namespace

namespace {

// Gives the library a filter-cache budget for one test and takes it away afterwards (the other tests of
// this process load without caches).
class CacheBudget {
 public:
  explicit CacheBudget(uint32_t bank = 2) {
    zhdsp_lib_terminate();
    zhdsp_lib_config config{bank, 10000000};
    EXPECT_EQ(zhdsp_lib_init(&config), 0);
  }
  ~CacheBudget() {
    zhdsp_lib_terminate();
    zhdsp_lib_init(nullptr);
  }
};

// What a loader opened for `id` answers to one junk byte: 2 when it replays a recorded blob, 1 when it
// is a stage or recording loader that waits for the rest; the load is then cancelled.
int probe(zhdsp* instance, int64_t id) {
  zhdsp_filter_loader* loader = nullptr;
  if (zhdsp_drc_load_filter(instance, &loader, nullptr, id) != 0) return -1;
  const uint8_t junk = 0xAB;
  std::size_t taken = 0;
  int status = zhdsp_filter_loader_write(loader, &junk, 1, &taken);
  zhdsp_filter_loader_cancel(loader);
  return status;
}

std::vector<Fir> twoChannels(unsigned seed) {
  std::vector<Fir> filters(2);
  filters[0].taps = zdsp_test::randomSignal(180, seed, 0.3f);
  filters[1].taps = zdsp_test::randomSignal(41, seed + 1, 0.3f);
  filters[1].sections = {{-1.1f, 0.4f, 0.2f, -0.1f}};
  return filters;
}

}  // namespace

// A blob recorded while it loads is replayed for its id without the caller's bytes and plays exactly
// like the direct load; invalidate forgets it; id -1 never touches the cache.
TEST(FilterCache, RecordedBlobReplaysLikeADirectLoadAndInvalidateForgetsIt) {
  CacheBudget budget;
  const int block = 128;
  const Blob a = fiirBlob(twoChannels(10));
  const Blob b = fiirBlob(twoChannels(20));

  Instance direct(config48(2), 2, 2, 48000, block);
  ASSERT_TRUE(direct.ok());
  zhdsp_drc_enable(direct.get(), 1);
  loadRoomCorrection(direct, a, a.size(), block);
  const auto expected = impulseResponse(direct, block, 400);

  Instance instance(config48(2), 2, 2, 48000, block);
  ASSERT_TRUE(instance.ok());
  zhdsp_drc_enable(instance.get(), 1);
  runSilence(instance, 2, block);
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, 7), 0);
  Fed fed = feed(loader, a, 13);  // recorded piece by piece
  ASSERT_EQ(fed.status, 2);
  ASSERT_EQ(zhdsp_filter_loader_invalidate(loader), 9);  // a recording loader has nothing to forget yet
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  runSilence(instance, 40, block);
  EXPECT_EQ(impulseResponse(instance, block, 400), expected);

  loadRoomCorrection(instance, b, b.size(), block);  // something else plays meanwhile
  ASSERT_NE(impulseResponse(instance, block, 400), expected);

  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, 7), 0);
  const uint8_t junk[3] = {1, 2, 3};
  std::size_t consumed = 0;
  ASSERT_EQ(zhdsp_filter_loader_write(loader, junk, sizeof junk, &consumed), 2);
  EXPECT_EQ(consumed, a.size());
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  runSilence(instance, 40, block);
  const auto replayed = impulseResponse(instance, block, 400);
  for (int c = 0; c < 2; ++c) {
    for (int n = 0; n < 400; ++n) ASSERT_NEAR(replayed[c][n], expected[c][n], 1e-6) << c << " " << n;
  }

  EXPECT_EQ(probe(instance.get(), -1), 1);  // -1: the stage loader, never the cache
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, 7), 0);
  EXPECT_EQ(zhdsp_filter_loader_invalidate(loader), 0);
  EXPECT_EQ(zhdsp_filter_loader_invalidate(loader), 3);
  zhdsp_filter_loader_cancel(loader);
  EXPECT_EQ(probe(instance.get(), 7), 1);  // recorded afresh: the junk byte is not a blob
}

// Entries live in memory the instance keeps across initialisations: an intact one is replayed after
// zhdsp_init, one with a single changed byte is dropped, and a load that was cancelled or failed
// leaves nothing to replay.
TEST(FilterCache, OnlyWholeIntactRecordingsAreReplayed) {
  const uint32_t bank = 5;  // nothing else lives there: the cache's data area is all of it
  CacheBudget budget(bank);
  const int block = 128;
  const zhdsp_config config = config48(2);
  zhdsp_test::Io io(2, 2);
  zhdsp* instance = nullptr;
  zdsp_test::TwoPass passes;
  ASSERT_TRUE(passes.build([&](zdsp_allocator* a) {
    zhdsp_alloc(a, &instance, &config, &io.config, 48000, 48000, block);
  })) << passes.error();
  auto init = [&] { ASSERT_EQ(zhdsp_init(instance, &config, &io.config, 48000, 48000, block), 0); };
  init();
  const Blob blob = fiirBlob(twoChannels(30));

  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_drc_load_filter(instance, &loader, nullptr, 7), 0);
  ASSERT_EQ(feed(loader, blob, blob.size()).status, 2);
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);

  // Cancelled half way, failed on a bad word, abandoned by opening again: none of them is recorded.
  ASSERT_EQ(zhdsp_drc_load_filter(instance, &loader, nullptr, 8), 0);
  ASSERT_EQ(feed(loader, Blob(blob.begin(), blob.begin() + 40), 40).status, 1);
  ASSERT_EQ(zhdsp_filter_loader_cancel(loader), 0);
  Blob badVersion = blob;
  badVersion[0] ^= 0x40;
  ASSERT_EQ(zhdsp_drc_load_filter(instance, &loader, nullptr, 9), 0);
  ASSERT_EQ(feed(loader, badVersion, badVersion.size()).status, 7);
  ASSERT_EQ(zhdsp_drc_load_filter(instance, &loader, nullptr, 10), 0);
  ASSERT_EQ(feed(loader, Blob(blob.begin(), blob.begin() + 40), 40).status, 1);
  for (int64_t id : {8, 9, 10}) EXPECT_EQ(probe(instance, id), 1) << id;

  init();
  EXPECT_EQ(probe(instance, 7), 2);

  auto* area = static_cast<uint8_t*>(zdsp_auto_allocator_data(&passes.automatic(), ZDSP_MEM_PERSISTENT, bank));
  ASSERT_NE(area, nullptr);
  uint8_t* content = nullptr;  // the entry recorded for id 7 holds the blob's bytes
  const uint64_t areaSize = zdsp_mem_measurer_size(&passes.measurer(), ZDSP_MEM_PERSISTENT, bank);
  for (uint64_t at = 0; at + blob.size() <= areaSize && content == nullptr; ++at) {
    if (std::equal(blob.begin(), blob.end(), area + at)) content = area + at;
  }
  ASSERT_NE(content, nullptr);
  content[blob.size() / 2] ^= 0x01;
  init();
  EXPECT_EQ(probe(instance, 7), 1);
}

// Recording and replaying copy into memory the instance set aside when it was made.
TEST(FilterCache, RecordingAndReplayingDoNotAllocate) {
  CacheBudget budget;
  const int block = 128;
  Instance instance(config48(2), 2, 2, 48000, block);
  ASSERT_TRUE(instance.ok());
  zhdsp_drc_enable(instance.get(), 1);
  const Blob blob = fiirBlob(twoChannels(40));
  Channels in(2, block, 0.1f), out(2, block);
  testsupport::AllocationCounter counter;
  for (int round = 0; round < 3; ++round) {  // recorded, replayed, invalidated, recorded again
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, 11), 0);
    Fed fed = feed(loader, blob, 13);
    ASSERT_EQ(fed.status, 2);
    ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
    if (round == 1) {
      ASSERT_EQ(zhdsp_filter_loader_invalidate(loader), 0);
    }
    for (int b = 0; b < 20; ++b) ASSERT_EQ(instance.process(in, out, block), 0);
  }
  EXPECT_EQ(counter.stop(), 0u);
}

namespace {

// What each operation of the cache's loaders answers, from an instance where id 7 was recorded and
// plays. Every case runs on a fresh instance; a step's status is checked where it is given.
TEST(FilterCache, LoaderOperationsAnswerTheirStatus) {
  CacheBudget budget;
  const int block = 128;
  const Blob blob = fiirBlob(twoChannels(50));
  enum Op { kOpen, kWriteBlob, kWriteJunk, kCommit, kCancel, kInvalidate, kRun };
  struct Step {
    Op op;
    int64_t id;  // kOpen: the cache id; kWriteJunk: the expected consumed count (-1: the blob's size)
    int status;
  };
  struct Case {
    const char* name;
    int lanes;
    std::vector<Step> steps;
  };
  // Opening right after a commit answers 1: the lane switch it asked for has not started yet.
  const Case cases[] = {
      {"replay answers 2 for any bytes", 2, {{kOpen, 7, 0}, {kWriteJunk, -1, 2}, {kCommit, 0, 0}}},
      {"commit before the replay", 2, {{kOpen, 7, 0}, {kCommit, 0, 3}, {kCancel, 0, 0}}},
      {"replay cancelled, then replayed again",
       2,
       {{kOpen, 7, 0}, {kWriteJunk, -1, 2}, {kCancel, 0, 0}, {kOpen, 7, 0}, {kWriteJunk, -1, 2}}},
      {"invalidate, then again", 2, {{kOpen, 7, 0}, {kInvalidate, 0, 0}, {kInvalidate, 0, 3}, {kCancel, 0, 0}}},
      {"invalidated id records afresh",
       2,
       {{kOpen, 7, 0}, {kInvalidate, 0, 0}, {kCancel, 0, 0}, {kOpen, 7, 0}, {kWriteJunk, 5, 1}}},
      {"a recording loader has no invalidate", 2, {{kOpen, 8, 0}, {kInvalidate, 0, 9}, {kWriteBlob, 0, 2}}},
      {"recorded then replayed",
       2,
       {{kOpen, 8, 0},
        {kWriteBlob, 0, 2},
        {kCommit, 0, 0},
        {kOpen, 8, 1},
        {kRun, 0, 0},
        {kOpen, 8, 0},
        {kWriteJunk, -1, 2}}},
      {"id 0 is never recorded",
       2,
       {{kOpen, 0, 0}, {kWriteBlob, 0, 2}, {kCommit, 0, 0}, {kRun, 0, 0}, {kOpen, 0, 0}, {kWriteJunk, 5, 1}}},
      {"id -1 is the stage loader", 2, {{kOpen, -1, 0}, {kInvalidate, 0, 9}, {kWriteJunk, 5, 1}}},
      {"one lane: the replay waits for the bypass",
       1,
       {{kOpen, 7, 0}, {kWriteJunk, 0, 4}, {kRun, 0, 0}, {kWriteJunk, -1, 2}, {kCommit, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance instance(config48(c.lanes), 2, 2, 48000, block);
    ASSERT_TRUE(instance.ok());
    zhdsp_drc_enable(instance.get(), 1);
    runSilence(instance, 12, block);
    zhdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, 7), 0);
    Fed recorded{4, 0, 0};
    for (int attempt = 0; attempt < 100 && recorded.status == 4; ++attempt) {
      recorded = feed(loader, blob, blob.size());
      if (recorded.status == 4) runSilence(instance, 1, block);
    }
    ASSERT_EQ(recorded.status, 2);
    ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
    runSilence(instance, 40, block);
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      const Step& step = c.steps[k];
      const uint8_t junk[5] = {9, 8, 7, 6, 5};
      std::size_t consumed = 0;
      int status = 0;
      switch (step.op) {
        case kOpen:
          status = zhdsp_drc_load_filter(instance.get(), &loader, nullptr, step.id);
          break;
        case kWriteBlob:
          status = feed(loader, blob, blob.size()).status;
          break;
        case kWriteJunk:
          status = zhdsp_filter_loader_write(loader, junk, sizeof junk, &consumed);
          EXPECT_EQ(consumed, step.id < 0 ? blob.size() : static_cast<std::size_t>(step.id)) << "step " << k;
          break;
        case kCommit:
          status = zhdsp_filter_loader_commit(loader);
          break;
        case kCancel:
          status = zhdsp_filter_loader_cancel(loader);
          break;
        case kInvalidate:
          status = zhdsp_filter_loader_invalidate(loader);
          break;
        case kRun:
          runSilence(instance, 40, block);
          break;
      }
      EXPECT_EQ(status, step.status) << "step " << k;
    }
  }
}

}  // namespace

namespace {

// Opens a load with `open`, feeds the whole blob (waiting while the stage answers 4) and commits;
// with `settle` the fades then run out.
void loadFilter(Instance& instance, const std::function<int(zhdsp_filter_loader**)>& open, const Blob& blob,
                std::size_t chunk, int block, bool settle = true) {
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(open(&loader), 0);
  Fed fed{4, 0, 0};
  for (int attempt = 0; attempt < 100 && fed.status == 4; ++attempt) {
    fed = feed(loader, blob, chunk);
    if (fed.status == 4) runSilence(instance, 1, block);
  }
  ASSERT_EQ(fed.status, 2);
  ASSERT_EQ(fed.consumed, blob.size());
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
  if (settle) runSilence(instance, 40, block);
}

auto roomCorrection(Instance& instance) {
  return
      [&instance](zhdsp_filter_loader** loader) { return zhdsp_drc_load_filter(instance.get(), loader, nullptr, -1); };
}
auto teltra(Instance& instance) {
  return [&instance](zhdsp_filter_loader** loader) { return zhdsp_tq_load_filter(instance.get(), loader, 0); };
}
auto subSampling(Instance& instance) {
  return [&instance](zhdsp_filter_loader** loader) { return zhdsp_sub_sampling_load_filter(instance.get(), loader); };
}

Blob subSamplingBlob(const std::vector<std::pair<int32_t, std::vector<float>>>& cells) {
  return buildBlob([&](zdsp_allocator* a) {
    int status = zhdsp_sub_sampling_add_filter_header(a, static_cast<uint32_t>(cells.size()));
    for (std::size_t c = 0; c < cells.size() && status == 0; ++c) {
      status = zhdsp_sub_sampling_add_cell(a, static_cast<uint32_t>(c), static_cast<uint32_t>(c), cells[c].first,
                                           cells[c].second.data(), static_cast<int32_t>(cells[c].second.size()));
    }
    return status;
  });
}

// zhdsp_process takes no lock and makes no system call (so it cannot block): loaded filters play,
// a lane switch or fade runs, the switches change between blocks, the reframer regroups the
// host's frames. The first case shows that the probe sees what it is looking for.
TEST(AudioPath, ProcessingTakesNoLockAndMakesNoSystemCall) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Instance>()> prepare;  // the instance, filters loaded, a fade about to run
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
         if (!instance->ok()) return instance;
         zhdsp* rt = instance->get();
         zhdsp_drc_enable(rt, 1);
         zhdsp_eq_enable(rt, 1);
         zhdsp_delay_enable(rt, 1);
         zhdsp_gain_enable(rt, 1);
         zhdsp_delay_set(rt, 0, 1.5f);
         loadFilter(*instance, roomCorrection(*instance), fiirBlob(twoChannels(60)), 1000, 128);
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
           cells.push_back(
               {c, c, 40, zdsp_test::randomSignal(100, 80 + c, 0.2f), zdsp_test::randomSignal(30, c, 0.2f)});
         }
         loadFilter(*instance, roomCorrection(*instance), drfirBlob(cells), 1000, 256);
         loadFilter(*instance, teltra(*instance),
                    teltraBlob({{{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}},
                               {{{0, 0, 0, 1.0f}, {1, 1, 0, 1.0f}}, {{0, 0, 7, 0.5f}, {1, 2, 0, 1.0f}}}),
                    1000, 256);
         loadFilter(*instance, subSampling(*instance),
                    subSamplingBlob(
                        {{10, zdsp_test::randomSignal(64, 90, 0.1f)}, {20, zdsp_test::randomSignal(64, 91, 0.1f)}}),
                    1000, 256, false);
         return instance;
       },
       256,
       [](zhdsp* rt, int b) {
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
           first.push_back({c, c, 0, zdsp_test::randomSignal(512, 60 + c, 0.2f), zdsp_test::randomSignal(64, c)});
           second.push_back({c, c, 0, zdsp_test::randomSignal(512, 70 + c, 0.2f), zdsp_test::randomSignal(64, 9 + c)});
         }
         loadFilter(*instance, roomCorrection(*instance), drfirBlob(first), 1000, 64);
         loadFilter(*instance, roomCorrection(*instance), drfirBlob(second), 1000, 64, false);
         return instance;
       },
       64, [](zhdsp*, int) {}},
  };

  std::mutex mutex;
  testsupport::AudioPathReport report = testsupport::traceAudioPath([&](testsupport::AudioPathProbe& probe) {
    probe.arm();
    mutex.lock();
    mutex.unlock();
    usleep(1);
    probe.disarm();
    return 0;
  });
  if (!report.available) GTEST_SKIP() << report.reason;
  EXPECT_TRUE(report.finished);
  EXPECT_GE(report.systemCalls, 1) << "the probe missed a sleep";
  if (testsupport::lockCountingAvailable()) {
    EXPECT_GE(report.locks, 1u) << "the probe missed a lock";
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Instance> instance = c.prepare();
    ASSERT_TRUE(instance->ok()) << instance->error();
    Channels in(instance->inputs(), c.frames), out(instance->outputs(), c.frames);
    report = testsupport::traceAudioPath([&](testsupport::AudioPathProbe& probe) {
      int escapes = 0;
      for (int b = 0; b < 120; ++b) {
        c.between(instance->get(), b);
        for (int ch = 0; ch < instance->inputs(); ++ch) {
          for (int k = 0; k < c.frames; ++k)
            in[ch][k] = 0.3f * std::sin(0.05f * static_cast<float>(b * c.frames + k + ch));
        }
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

namespace {

// A response relative to the instance's reported latency: the value at sample m (m may be negative).
class Response {
 public:
  double at(int m) const {
    const int i = m + kOrigin;
    return i >= 0 && i < static_cast<int>(m_v.size()) ? m_v[i] : 0.0;
  }
  void add(int m, double x) {
    const int i = m + kOrigin;
    ASSERT_GE(i, 0);
    if (i >= static_cast<int>(m_v.size())) m_v.resize(i + 1, 0.0);
    m_v[i] += x;
  }
  void addFilter(const std::vector<float>& taps, int at, double gain = 1.0) {
    for (std::size_t k = 0; k < taps.size(); ++k) add(at + static_cast<int>(k), gain * taps[k]);
  }
  void add(const Response& other) {
    for (int i = 0; i < static_cast<int>(other.m_v.size()); ++i) add(i - kOrigin, other.m_v[i]);
  }
  // The response at `factor` times the rate, through a round trip whose taps are centred.
  Response upsampled(int factor, const std::vector<float>& roundTrip) const {
    Response out;
    const int centre = static_cast<int>(roundTrip.size() / 2);
    for (int i = 0; i < static_cast<int>(m_v.size()); ++i) {
      if (m_v[i] == 0.0) continue;
      for (std::size_t k = 0; k < roundTrip.size(); ++k) {
        out.add((i - kOrigin) * factor + static_cast<int>(k) - centre, m_v[i] * roundTrip[k]);
      }
    }
    return out;
  }
  double peak() const {
    double p = 0.0;
    for (double x : m_v) p = std::max(p, std::fabs(x));
    return p;
  }

 private:
  static constexpr int kOrigin = 4096;
  std::vector<double> m_v;
};

std::vector<float> roundTrip(int index) {
  zdsp_test::Heap heap;
  float* taps = nullptr;
  int count = 0;
  EXPECT_EQ(zdsp_coefficients_create_lp_filter(heap.get(), &taps, &count, index), 0);
  return std::vector<float>(taps, taps + count);
}

std::vector<float> withLeadingZeros(int zeros, std::vector<float> taps) {
  taps.insert(taps.begin(), zeros, 0.0f);
  return taps;
}

// The response of a cascade of biquads (a1, a2, b0, b1, b2) to an impulse, `length` samples.
std::vector<float> biquadCascade(const std::vector<zdsp_iir_section>& biquads, int length) {
  std::vector<double> x(length, 0.0);
  x[0] = 1.0;
  for (const zdsp_iir_section& q : biquads) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
      const double y = q.b0 * v + q.b1 * x1 + q.b2 * x2 - q.a1 * y1 - q.a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = y;
    }
  }
  return std::vector<float>(x.begin(), x.end());
}

enum class Stage { kRoomCorrection, kTeltra, kSubSampling };

// One kind of filter: the instance it loads into, its blob and what the instance must answer to an
// impulse on every input once it plays (relative to the reported latency).
struct FilterKind {
  const char* name;
  Stage stage;
  std::function<zhdsp_config()> config;
  zhdsp_test::Io io;
  std::vector<int> rates;
  std::function<Blob(int latency)> blob;  // given the instance's latency before the load
  // Expected at the filter chain's rate (the room-correction and Teltra stages run there) ...
  std::function<std::vector<Response>()> chainRate;
  // ... plus, at the device rate, the full-rate band (sub-sampling).
  std::function<std::vector<Response>()> deviceRate;
};

std::vector<FilterKind> filterKinds() {
  // FIIR: a FIR head per channel and a parallel IIR tail on channel 1; the latency word is the
  // five leading zeros.
  static const std::vector<float> f0 = zdsp_test::randomSignal(150, 101, 0.3f);
  static const std::vector<float> f1 = zdsp_test::randomSignal(30, 102, 0.3f);
  static const zdsp_piir_section tail{-1.2f, 0.5f, 0.2f, -0.1f};
  // DRFIR: low-rate taps at the rate of the resampling chain's far end and a full-rate part on each
  // diagonal cell, as designed filters have. (Above 48 kHz the band split hands the low-rate path
  // samples off its decimation grid, where the resampling chain aliases at about 1e-5 of full
  // scale: well below 1e-4 of a response that has its full-rate part.)
  static const std::vector<float> lo0 = zdsp_test::randomSignal(40, 103, 0.3f);
  static const std::vector<float> lo1 = zdsp_test::randomSignal(25, 104, 0.3f);
  static const std::vector<float> hi0 = zdsp_test::randomSignal(20, 105, 0.3f);
  static const std::vector<float> hi1 = zdsp_test::randomSignal(15, 110, 0.3f);
  // MRFIR: full-rate layer cells behind a bulk delay that the latency word names.
  static const std::vector<float> m0 = zdsp_test::randomSignal(200, 106, 0.3f);
  static const std::vector<float> m1 = zdsp_test::randomSignal(40, 107, 0.3f);
  // Teltra: a biquad per IIR cell on two paths; input 0 to output 0 at half gain 7 samples late,
  // input 1 to the subwoofer.
  static const std::vector<zdsp_iir_section> q0 = {
      {-1.6f, 0.7f, 0.5f, -0.3f, 0.1f}, {-0.5f, 0.2f, 1.0f, 0.4f, 0.0f}, {0.3f, 0.1f, 0.7f, 0.0f, 0.2f}};
  static const std::vector<zdsp_iir_section> q1 = {
      {-1.2f, 0.4f, 0.3f, 0.3f, 0.0f}, {0.0f, 0.0f, -1.0f, 0.0f, 0.0f}, {-0.9f, 0.3f, 0.5f, 0.5f, 0.5f}};
  static const std::vector<float> s0 = zdsp_test::randomSignal(64, 108, 0.3f);
  static const std::vector<float> s1 = zdsp_test::randomSignal(48, 109, 0.3f);
  const int drDelay0 = 60, drDelay1 = 30;  // the DRFIR cells' full-rate delay words

  return {
      {"FIIR",
       Stage::kRoomCorrection,
       [] { return config48(2); },
       zhdsp_test::Io(2, 2),
       {48000, 96000},
       [](int) {
         return fiirBlob({{withLeadingZeros(5, f0), {}}, {withLeadingZeros(5, f1), {tail}}}, 5);
       },
       [] {
         std::vector<Response> e(2);
         e[0].addFilter(f0, 0);
         e[1].addFilter(f1, 0);
         double s1 = 0.0, s2 = 0.0;  // the tail, fed with the input delayed by the head
         for (int n = 0; n < 600; ++n) {
           const double x = n == 35 ? 1.0 : 0.0;
           const double w = x - tail.a1 * s1 - tail.a2 * s2;
           e[1].add(n - 5, tail.b0 * w + tail.b1 * s1);
           s2 = s1;
           s1 = w;
         }
         return e;
       },
       nullptr},
      {"DRFIR",
       Stage::kRoomCorrection,
       [] { return drfirConfig(2); },
       zhdsp_test::Io(2, 2),
       {48000, 96000},
       [=](int) {
         return drfirBlob({{0, 0, drDelay0, lo0, hi0}, {1, 1, drDelay1, lo1, hi1}});
       },
       [=] {
         const std::vector<float> lowPass = roundTrip(4);
         std::vector<Response> low(2);
         low[0].addFilter(lo0, 0);
         low[1].addFilter(lo1, 0);
         const int factor = zdsp_coefficients_factor(4);
         std::vector<Response> e = {low[0].upsampled(factor, lowPass), low[1].upsampled(factor, lowPass)};
         // The full-rate path's delay: the word plus the low-rate path's round trip less the
         // full-rate FIR's own, not below 0 (cell 1's would be).
         const int lowTrip = zdsp_coefficients_delay(4);
         EXPECT_LT(drDelay1 + lowTrip - zdsp_coefficients_delay(3), 0);
         auto at = [&](int word) { return std::max(word + lowTrip - zdsp_coefficients_delay(3), 0) - lowTrip; };
         e[0].addFilter(hi0, at(drDelay0));
         e[1].addFilter(hi1, at(drDelay1));
         return e;
       },
       nullptr},
      {"MRFIR",
       Stage::kRoomCorrection,
       [] { return mrfirConfig(); },
       zhdsp_test::Io(2, 2),
       {48000, 96000},
       [](int) { return mrfirBlob(m0, m1, 10, 10); },
       [] {
         std::vector<Response> e(2);
         e[0].addFilter(m0, 0);
         e[1].addFilter(m1, 0);
         return e;
       },
       nullptr},
      {"Teltra",
       Stage::kTeltra,
       [] { return teltraConfig(); },
       zhdsp_test::Io({1, 2}, {1, 1, 2}),
       {48000, 96000},
       [](int) {
         return buildBlob([](zdsp_allocator* a) {
           int status = zhdsp_tq_add_filter_header(a, 5);
           for (uint32_t s = 0; s < 5 && status == 0; ++s) {
             const bool iir = s != 2 && s != 4;
             status = zhdsp_tq_add_section_header(a, iir ? ZHDSP_TQ_TYPE_IIR : ZHDSP_TQ_TYPE_DELAY_GAIN, s, 2);
             const int q = s == 0 ? 0 : s == 1 ? 1 : 2;
             for (uint32_t c = 0; c < 2 && status == 0; ++c) {
               if (iir) {
                 status = zhdsp_tq_add_iir_cell(a, c, c, c, &(c == 0 ? q0 : q1)[q], 1);
               } else if (s == 2) {
                 status = zhdsp_tq_add_delay_gain_cell(a, c, c, c, 0, 1.0f);
               } else {
                 status = zhdsp_tq_add_delay_gain_cell(a, c, c, c == 0 ? 0 : 2, c == 0 ? 7 : 0, c == 0 ? 0.5f : 1.0f);
               }
             }
           }
           return status;
         });
       },
       [] {
         std::vector<Response> e(3);
         e[0].addFilter(biquadCascade(q0, 1500), 7, 0.5);
         e[2].addFilter(biquadCascade(q1, 1500), 0);
         return e;
       },
       nullptr},
      {"sub-sampling",
       Stage::kSubSampling,
       [] { return config48(2); },
       zhdsp_test::Io(2, 2),
       {96000, 192000},
       // The cells' delays count from the input: placed around the latency, where the band of a
       // designed filter lies.
       [](int latency) {
         return subSamplingBlob({{latency - 20, s0}, {latency + 5, s1}});
       },
       [] {
         std::vector<Response> e(2);  // the chain passes the low band unfiltered
         e[0].add(0, 1.0);
         e[1].add(0, 1.0);
         return e;
       },
       [] {
         std::vector<Response> e(2);
         e[0].addFilter(s0, -20);
         e[1].addFilter(s1, 5);
         return e;
       }},
  };
}

int openLoad(Instance& instance, Stage stage, zhdsp_filter_loader** loader) {
  switch (stage) {
    case Stage::kRoomCorrection:
      return zhdsp_drc_load_filter(instance.get(), loader, nullptr, -1);
    case Stage::kTeltra:
      return zhdsp_tq_load_filter(instance.get(), loader, 0);
    case Stage::kSubSampling:
      return zhdsp_sub_sampling_load_filter(instance.get(), loader);
  }
  return -1;
}

void enableStage(zhdsp* instance, Stage stage) {
  if (stage == Stage::kRoomCorrection) zhdsp_drc_enable(instance, 1);
  if (stage == Stage::kTeltra) zhdsp_tq_enable(instance, 1);
}

int blockFor(int rate) { return rate <= 48000 ? 128 : rate <= 96000 ? 256 : 512; }

// Every kind at the rates where it exists, fed whole and one byte per call: the instance's impulse
// response, less its reported latency, is the loaded filter (through the band split above 48 kHz).
TEST(FilterLoader, EveryKindPlaysItsFilterAtEachRateWholeOrByteByByte) {
  for (const FilterKind& kind : filterKinds()) {
    for (int rate : kind.rates) {
      const int factor = rate / 48000;
      for (bool bytewise : {false, true}) {
        SCOPED_TRACE(std::string(kind.name) + " at " + std::to_string(rate) +
                     (bytewise ? ", byte by byte" : ", whole"));
        const int block = blockFor(rate);
        Instance instance(kind.config(), kind.io, rate, block);
        ASSERT_TRUE(instance.ok()) << instance.error();
        enableStage(instance.get(), kind.stage);
        runSilence(instance, 12, block);
        const int before = zhdsp_get_latency(instance.get());
        const Blob blob = kind.blob(before);
        loadFilter(
            instance, [&](zhdsp_filter_loader** loader) { return openLoad(instance, kind.stage, loader); }, blob,
            bytewise ? 1 : blob.size(), block);
        const int latency = zhdsp_get_latency(instance.get());
        std::vector<Response> expected = kind.chainRate();
        if (factor > 1) {
          const std::vector<float> split = roundTrip(factor == 2 ? 0 : 1);
          for (Response& r : expected) r = r.upsampled(factor, split);
        }
        if (kind.deviceRate) {
          const std::vector<Response> band = kind.deviceRate();
          for (std::size_t o = 0; o < band.size(); ++o) expected[o].add(band[o]);
        }
        const std::size_t length = static_cast<std::size_t>(latency + 1600 * factor);
        const auto measured = impulseResponse(instance, block, length);
        ASSERT_EQ(measured.size(), expected.size());
        for (std::size_t o = 0; o < measured.size(); ++o) {
          const double peak = expected[o].peak();
          const double tolerance = peak > 0.0 ? 1e-4 * peak : 1e-6;
          double worst = 0.0;
          int worstAt = 0;
          for (int n = 0; n < static_cast<int>(length); ++n) {
            const double error = std::fabs(measured[o][n] - expected[o].at(n - latency));
            if (error > worst) {
              worst = error;
              worstAt = n - latency;
            }
          }
          EXPECT_LE(worst, tolerance) << "output " << o << ", worst at " << worstAt << " of the latency " << latency
                                      << " (peak " << peak << ")";
        }
      }
    }
  }
  // There is no sub-sampling filter at 48 kHz.
  Instance direct(config48(2), 2, 2, 48000, 128);
  zhdsp_filter_loader* loader = nullptr;
  EXPECT_EQ(zhdsp_sub_sampling_load_filter(direct.get(), &loader), 1);
}

}  // namespace

namespace {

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

// A decaying noise response, different for every seed.
std::vector<float> decaying(int taps, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> out(static_cast<std::size_t>(taps));
  for (int n = 0; n < taps; ++n) out[n] = dist(rng) * std::exp(-3.0f * n / taps);
  out[0] = 1.0f;
  return out;
}

// With host blocks smaller than the runtime block the long convolutions are computed ahead in the
// callbacks between runtime blocks: the output is the one the runtime gives for whole runtime
// blocks (to rounding), through a lane switch too, at 48 and 192 kHz.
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
      const std::vector<float> signals[2] = {zdsp_test::randomSignal(length, 3, 0.5f),
                                             zdsp_test::randomSignal(length, 4, 0.5f)};
      Channels in(2, host), out(2, host);
      for (int at = 0; at < length; at += host) {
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

// Lane switches from a control thread while the audio thread runs small host blocks: the audio
// thread computes ahead only in the lanes it runs, never in the one a loader is writing.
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

namespace {

int openWithId(Instance& instance, Stage stage, int64_t id, zhdsp_filter_loader** loader) {
  switch (stage) {
    case Stage::kRoomCorrection:
      return zhdsp_drc_load_filter(instance.get(), loader, nullptr, id);
    case Stage::kTeltra:
      return zhdsp_tq_load_filter(instance.get(), loader, id);
    case Stage::kSubSampling:
      return zhdsp_sub_sampling_load_filter(instance.get(), loader);
  }
  return -1;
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
