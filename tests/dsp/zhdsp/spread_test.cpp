// A runtime block's work spread over small host blocks on a fiber: the output is the whole-block
// output one runtime block later, through a lane switch and the sub-sampling filter; a flush
// abandons the block under way; spreading is used only for host blocks below the runtime block.
#include <algorithm>
#include <thread>

#include "loader_test_util.h"
#include "support/AllocationCounter.h"

extern "C" {
#include "zhdsp_spread.h"  // the clock the share policy reads
}

namespace {

using namespace loader_test;

Blob twoChannelFilter(unsigned seed) {
  std::vector<DrCell> cells;
  for (uint32_t c = 0; c < 2; ++c) cells.push_back({c, c, 0, decaying(512, seed + c), decaying(256, seed + 10 + c)});
  return drfirBlob(cells);
}

zhdsp_config spreadConfig() {
  zhdsp_config config = drfirConfig(2);
  config.use_reframer = 1;
  return config;
}

void commit(Instance& instance, const Blob& blob) {
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1), 0);
  ASSERT_EQ(feed(loader, blob, blob.size()).status, 2);
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
}

// Opens a loader, plays `calls` silent calls of `host` frames, then writes and commits the blob,
// which the stage must take by then. A fixed count, unlike writing again while the stage is not
// ready: how soon a spread block lets a stage go depends on how the callbacks were timed, and
// instances meant to play alike must have been fed the same calls.
void loadAfter(Instance& instance, const std::function<int(zhdsp_filter_loader**)>& open, const Blob& blob, int calls,
               int host) {
  zhdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(open(&loader), 0);
  runSilence(instance, calls, host);
  ASSERT_EQ(feed(loader, blob, blob.size()).status, 2);
  ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
}

// The instance with the room correction (and above 48 kHz the sub-sampling filter) playing, fed
// in calls of `host` frames.
void prepare(Instance& instance, int rate, int host) {
  ASSERT_TRUE(instance.ok()) << instance.error();
  zhdsp_drc_enable(instance.get(), 1);
  loadAfter(instance, roomCorrection(instance), twoChannelFilter(1), 0, host);
  runSilence(instance, rate / 2 / host, host);  // past the first warm-up, which starts from rest
  if (rate > 48000) {
    // The one-lane stage fades out before it takes a filter.
    loadAfter(instance, subSampling(instance), subSamplingBlob({{7, decaying(128, 40)}, {3, decaying(96, 41)}}),
              rate / 40 / host, host);
    runSilence(instance, rate / 20 / host, host);
    ASSERT_EQ(zhdsp_sub_sampling_enable(instance.get(), 1), 0);
    runSilence(instance, rate / 10 / host, host);
  }
}

// Output channel 1 for `signal` (both inputs) in calls of `host` frames; `before(at)` runs before
// the call that starts at frame `at`.
std::vector<float> play(Instance& instance, const std::vector<float>& signal, int host,
                        const std::function<void(int)>& before, std::size_t* allocations = nullptr) {
  Channels in(2, host), out(2, host);
  std::vector<float> y;
  y.reserve(signal.size());
  for (std::size_t at = 0; at + host <= signal.size(); at += host) {
    before(static_cast<int>(at));
    for (int ch = 0; ch < 2; ++ch) {
      for (int n = 0; n < host; ++n) in[ch][n] = (ch == 0 ? 1.0f : -0.5f) * signal[at + n];
    }
    testsupport::AllocationCounter counter;
    EXPECT_EQ(instance.process(in, out, host), 0);
    const std::size_t seen = counter.stop();
    if (allocations != nullptr) *allocations += seen;
    y.insert(y.end(), out[1], out[1] + host);
  }
  return y;
}

double largestDifference(const std::vector<float>& late, const std::vector<float>& early, int shift) {
  double worst = 0.0;
  for (std::size_t n = 0; n + shift < late.size() && n < early.size(); ++n) {
    worst = std::max(worst, std::fabs(static_cast<double>(late[n + shift]) - early[n]));
  }
  return worst;
}

// Two runs gave the same samples, and not silence.
void expectSameAudibleOutput(const std::vector<float>& a, const std::vector<float>& b) {
  double peak = 0.0;
  for (float v : b) peak = std::max(peak, std::fabs(static_cast<double>(v)));
  ASSERT_GT(peak, 0.1);
  EXPECT_EQ(largestDifference(a, b, 0), 0.0);
}

// The same host blocks through the reframer, whose callbacks run each runtime block whole or in
// shares computed ahead, and through the fiber: the same output one runtime block later, through a
// lane switch and then the room correction's switching off, each asked for in the middle of a block.
TEST(Spread, AFiberGivesTheReframersOutputOneBlockLater) {
  for (const int rate : {48000, 192000}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    const int block = blockFor(rate), host = block / 8, blocks = rate / 3 / block, switchAt = blocks / 2;
    const std::vector<float> signal = zdsp_test::randomSignal(blocks * block, 7, 0.5f);
    const Blob second = twoChannelFilter(5);
    std::vector<float> y[2];
    int latency[2] = {0, 0};
    for (int spreadIt = 0; spreadIt < 2; ++spreadIt) {
      Instance instance(spreadConfig(), 2, 2, rate, block);
      ASSERT_TRUE(instance.ok()) << instance.error();
      if (spreadIt) {
        ASSERT_EQ(zhdsp_set_host_block(instance.get(), host), 0);
      }
      latency[spreadIt] = zhdsp_get_latency(instance.get());
      prepare(instance, rate, host);
      std::size_t allocations = 0;
      y[spreadIt] = play(
          instance, signal, host,
          [&](int at) {
            if (at == switchAt * block + 3 * host) commit(instance, second);
            if (at == (switchAt + 20) * block + 5 * host) {
              ASSERT_EQ(zhdsp_drc_enable(instance.get(), 0), 0);
            }
          },
          &allocations);
      EXPECT_EQ(allocations, 0u) << "allocations while processing";
    }
    EXPECT_EQ(latency[1], latency[0] + block);
    double peak = 0.0;
    for (float v : y[0]) peak = std::max(peak, std::fabs(static_cast<double>(v)));
    ASSERT_GT(peak, 0.1);
    EXPECT_LE(largestDifference(y[1], y[0], block), 1e-5 * peak);
  }
}

// Without a host block set, each runtime block runs whole in the call that completes it, so how
// the host splits the stream changes no sample: small calls give the output of whole-block calls
// exactly, through a lane switch and the room correction's switching off.
TEST(Spread, WithoutAHostBlockTheOutputDoesNotDependOnTheCallSize) {
  for (const int rate : {48000, 192000}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    const int block = blockFor(rate), blocks = rate / 3 / block, switchAt = blocks / 2;
    const std::vector<float> signal = zdsp_test::randomSignal(blocks * block, 7, 0.5f);
    const Blob second = twoChannelFilter(5);
    std::vector<float> y[2];
    const int hosts[2] = {block / 8, block};
    for (int run = 0; run < 2; ++run) {
      Instance instance(spreadConfig(), 2, 2, rate, block);
      prepare(instance, rate, block / 8);  // the same calls for both: the same history
      y[run] = play(instance, signal, hosts[run], [&](int at) {
        if (at == switchAt * block) commit(instance, second);
        if (at == (switchAt + 20) * block) {
          ASSERT_EQ(zhdsp_drc_enable(instance.get(), 0), 0);
        }
      });
    }
    expectSameAudibleOutput(y[0], y[1]);
  }
}

// A flush while a block is under way on the fiber forgets it: afterwards the instance plays as one
// flushed between two blocks.
TEST(Spread, AFlushAbandonsTheBlockUnderWay) {
  const int rate = 192000, block = blockFor(rate), host = block / 8;
  Instance first(spreadConfig(), 2, 2, rate, block), second(spreadConfig(), 2, 2, rate, block);
  for (Instance* instance : {&first, &second}) {
    ASSERT_EQ(zhdsp_set_host_block(instance->get(), host), 0);
    prepare(*instance, rate, host);
  }
  const std::vector<float> noise = zdsp_test::randomSignal(3 * block + 3 * host, 9, 0.5f);
  play(first, noise, host, [](int) {});
  ASSERT_EQ(zhdsp_flush(first.get()), 0);
  ASSERT_EQ(zhdsp_flush(second.get()), 0);
  const std::vector<float> signal = zdsp_test::randomSignal(20 * block, 10, 0.5f);
  const std::vector<float> a = play(first, signal, host, [](int) {});
  const std::vector<float> b = play(second, signal, host, [](int) {});
  expectSameAudibleOutput(a, b);
}

// Spreading, and the block of latency it adds, are for host blocks below the runtime block only;
// moving to another host block size starts over.
TEST(Spread, OnlyHostBlocksBelowTheRuntimeBlockAreSpread) {
  const int rate = 48000, block = blockFor(rate);
  Instance instance(spreadConfig(), 2, 2, rate, block);
  ASSERT_TRUE(instance.ok()) << instance.error();
  const int latency = zhdsp_get_latency(instance.get());
  const struct {
    int host;
    int status;
    int added;
  } cases[] = {{block / 2, ZHDSP_OK, block}, {block, ZHDSP_OK, 0},  {1, ZHDSP_OK, block}, {0, ZHDSP_OK, 0},
               {4 * block, ZHDSP_OK, 0},     {-1, ZHDSP_ERR_ARG, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("host " + std::to_string(c.host));
    EXPECT_EQ(zhdsp_set_host_block(instance.get(), c.host), c.status);
    if (c.status == ZHDSP_OK) {
      EXPECT_EQ(zhdsp_get_latency(instance.get()), latency + c.added);
    }
  }
  EXPECT_EQ(zhdsp_set_host_block(nullptr, 64), ZHDSP_ERR_ARG);

  // Without a reframer there is nothing to spread.
  Instance whole(drfirConfig(2), 2, 2, rate, block);
  ASSERT_TRUE(whole.ok()) << whole.error();
  const int wholeLatency = zhdsp_get_latency(whole.get());
  EXPECT_EQ(zhdsp_set_host_block(whole.get(), block / 4), ZHDSP_OK);
  EXPECT_EQ(zhdsp_get_latency(whole.get()), wholeLatency);
}

// Setting the host block again, after blocks were spread, starts the spreading over without
// mixing up its buffers: flushed, the instance plays as one that never played.
TEST(Spread, SettingTheHostBlockAgainStartsOver) {
  const int rate = 192000, block = blockFor(rate), host = block / 8;
  Instance again(spreadConfig(), 2, 2, rate, block), once(spreadConfig(), 2, 2, rate, block);
  for (Instance* instance : {&again, &once}) {
    ASSERT_EQ(zhdsp_set_host_block(instance->get(), host), 0);
    prepare(*instance, rate, host);
  }
  play(again, zdsp_test::randomSignal(5 * block + 3 * host, 12, 0.5f), host, [](int) {});
  ASSERT_EQ(zhdsp_set_host_block(again.get(), block), 0);
  play(again, zdsp_test::randomSignal(3 * block, 13, 0.5f), block, [](int) {});
  ASSERT_EQ(zhdsp_set_host_block(again.get(), host), 0);
  for (Instance* instance : {&again, &once}) ASSERT_EQ(zhdsp_flush(instance->get()), 0);
  const std::vector<float> signal = zdsp_test::randomSignal(20 * block, 14, 0.5f);
  const std::vector<float> a = play(again, signal, host, [](int) {});
  const std::vector<float> b = play(once, signal, host, [](int) {});
  expectSameAudibleOutput(a, b);
}

// Calls from changing threads, as an audio device's may be after a restart: the block goes on
// where it stopped and the output is the same.
TEST(Spread, CallsFromChangingThreadsGoOnWhereTheBlockStopped) {
  const int rate = 192000, block = blockFor(rate), host = block / 8;
  Instance one(spreadConfig(), 2, 2, rate, block), two(spreadConfig(), 2, 2, rate, block);
  for (Instance* instance : {&one, &two}) {
    ASSERT_EQ(zhdsp_set_host_block(instance->get(), host), 0);
    prepare(*instance, rate, host);
  }
  const std::vector<float> signal = zdsp_test::randomSignal(12 * block, 11, 0.5f);
  const std::vector<float> same = play(one, signal, host, [](int) {});
  std::vector<float> moved;
  const int calls = static_cast<int>(signal.size()) / host;
  for (int from = 0; from < calls; from += 5) {
    std::thread([&] {
      const std::vector<float> part(signal.begin() + from * host, signal.begin() + std::min(calls, from + 5) * host);
      const std::vector<float> y = play(two, part, host, [](int) {});
      moved.insert(moved.end(), y.begin(), y.end());
    }).join();
  }
  expectSameAudibleOutput(moved, same);
}

// A clock for the share policy that counts its own readings: every point where the fiber may stop
// is one tick of work, so where the policy stops the fiber no longer depends on the machine.
uint64_t g_readings = 0;
uint64_t countReading() { return ++g_readings; }

class ReadingClock {
 public:
  // A period of 40 readings at 192 kHz in 64-frame callbacks: the blocks here take about a quarter
  // of that in each callback.
  ReadingClock() { zhdsp_spread_set_clock(countReading, 40 * 3000); }
  ~ReadingClock() { zhdsp_spread_set_clock(nullptr, 0); }
  ReadingClock(const ReadingClock&) = delete;
  ReadingClock& operator=(const ReadingClock&) = delete;
};

// Once its kind of block is known, a block's work is spread evenly over the callbacks that gather
// the next one, steady and in continuous lane switches (a switch starting, the warm-up, the fade):
// no callback carries more than a fifth above the average, which a plan that finished each block
// callbacks early (and left them idle) exceeded.
TEST(Spread, ABlocksWorkIsSharedEvenlyOverTheCallbacks) {
  const int rate = 192000, block = blockFor(rate), host = block / 8;
  ReadingClock clock;
  const Blob filters[2] = {twoChannelFilter(1), twoChannelFilter(5)};
  for (const bool switching : {false, true}) {
    SCOPED_TRACE(switching ? "continuous lane switches" : "steady");
    Instance instance(spreadConfig(), 2, 2, rate, block);
    ASSERT_TRUE(instance.ok()) << instance.error();
    ASSERT_EQ(zhdsp_set_host_block(instance.get(), host), 0);
    prepare(instance, rate, host);
    const std::vector<float> signal = zdsp_test::randomSignal(host, 3, 0.5f);
    Channels in(2, host), out(2, host);
    for (int ch = 0; ch < 2; ++ch) std::copy(signal.begin(), signal.end(), in[ch]);
    int loads = 0;
    std::vector<uint64_t> work;
    for (int call = 0; call < 400 * 8; ++call) {
      zhdsp_filter_loader* loader = nullptr;
      if (switching && zhdsp_drc_load_filter(instance.get(), &loader, nullptr, -1) == 0) {
        if (feed(loader, filters[loads % 2], filters[0].size()).status == 2) {
          ASSERT_EQ(zhdsp_filter_loader_commit(loader), 0);
          ++loads;
        } else {
          zhdsp_filter_loader_cancel(loader);
        }
      }
      const uint64_t before = g_readings;
      ASSERT_EQ(instance.process(in, out, host), 0);
      // The first blocks and switches learn the estimates.
      if (call >= 100 * 8) work.push_back(g_readings - before);
    }
    if (switching) {
      ASSERT_GT(loads, 10) << "too few lane switches";
    }
    uint64_t total = 0;
    for (uint64_t w : work) total += w;
    const double average = static_cast<double>(total) / work.size();
    const uint64_t most = *std::max_element(work.begin(), work.end());
    EXPECT_LE(static_cast<double>(most), 1.2 * average) << "average " << average;
  }
}

}  // namespace
