// Capture and playback jobs against fake backends, and the notification procedures, all through
// the backend procedure names and structures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "endpoint/backend/backend_jobs.h"
#include "endpoint/backend/backend_messages.h"
#include "zrpc/ClientContext.h"
#include "zrpc/Server.h"

namespace {

// A URL no other test of this process uses; transport is "inproc" or "ipc".
std::string uniqueUrl(const std::string& transport) {
  static std::atomic<int> counter{0};
  const std::string id = std::to_string(getpid()) + "-" + std::to_string(++counter);
  if (transport == "ipc") return "ipc:///tmp/endpoint-test-" + id + ".ipc";
  return "inproc://endpoint-test-" + id;
}

// A capture backend written against the server core, as a backend outside this system would be:
// it answers each data request with the next scripted count and samples 0.5, 1.5, 2.5, ...
class FakeCaptureBackend {
 public:
  // startStatus becomes the answer to the start call, so a negative value makes the job fail
  // before any data is asked for. shortBy is the number of bytes cut off the end of each data
  // reply, which is how a truncated block is produced.
  explicit FakeCaptureBackend(std::vector<int32_t> counts, int32_t startStatus = 0, size_t shortBy = 0,
                              const std::string& transport = "inproc")
      : url(uniqueUrl(transport)), m_counts(std::move(counts)), m_startStatus(startStatus), m_shortBy(shortBy) {
    // EXPECT rather than ASSERT, because the ASSERT macros return from the function and gtest does
    // not allow that in a constructor.
    EXPECT_EQ(zrpc_server_create(&m_server, url.c_str()), 0);
    // The handlers get this as a raw context pointer, so the object has to stay at its address
    // while the server runs. They are set before the server starts, so the first request already
    // finds them.
    zrpc_server_set_rpc_handler(m_server, backend_capture_start, "capture_info_msg", &FakeCaptureBackend::start, this);
    zrpc_server_set_rpc_handler_no_param(m_server, backend_capture_data_get, &FakeCaptureBackend::data, this);
    zrpc_server_set_rpc_handler_no_param(m_server, backend_capture_stop, &FakeCaptureBackend::stop, this);
    EXPECT_EQ(zrpc_server_start_server(m_server), 0);
  }
  // Runs before any member is destroyed. The handlers work on these members through the raw
  // pointer, so the server has to be closed while they still exist.
  ~FakeCaptureBackend() { zrpc_server_close(m_server); }

  std::string url;
  // Written by the start handler and read by the data handler to size its block. It stays all
  // zeros until a start message of the right length arrives.
  capture_info_msg info{};
  // Atomic because the handler counts while the job's call is being served, and the test thread
  // reads the value afterwards.
  std::atomic<int> stops{0};

 private:
  static void start(void* self, const void* argument, size_t length, zrpc_reply* reply) {
    auto* b = static_cast<FakeCaptureBackend*>(self);
    // A message of any other length is not copied. info then keeps its zeros, and the checks on
    // channels, frames and rate in the first capture test would show it.
    if (length == sizeof(capture_info_msg)) std::memcpy(&b->info, argument, length);
    zrpc_server_set_status_msg(reply, b->m_startStatus, b->m_startStatus ? "no device" : nullptr);
  }
  static void data(void* self, zrpc_reply* reply) {
    auto* b = static_cast<FakeCaptureBackend*>(self);
    // One channel is widened first, so the product is computed as size_t and not in 32-bit
    // arithmetic.
    const size_t samples = static_cast<size_t>(b->info.channels) * b->info.frames;
    // One 32-bit word for the count followed by one per sample, the layout of capture_data_msg.
    // With 1 channel of 4 frames that is 5 words or 20 bytes.
    std::vector<uint32_t> block(1 + samples);
    // Once the script is used up, further requests answer a count of 0. The count is sent as
    // scripted and does not change the block's size: 1000 or -3 still travels with the full set of
    // samples, which is what lets the tests see the job's clamping.
    const int32_t count = b->m_next < b->m_counts.size() ? b->m_counts[b->m_next++] : 0;
    std::memcpy(&block[0], &count, 4);
    for (size_t i = 0; i < samples; ++i) {
      // The ramp restarts with each block, so sample i is i + 0.5 whichever block it came in.
      const float v = 0.5f + static_cast<float>(i);
      std::memcpy(&block[1 + i], &v, 4);
    }
    zrpc_server_set_status_msg(reply, 0, nullptr);
    // The length is given in bytes: 5 words with m_shortBy of 4 send 16 of the 20 bytes, so the
    // last sample is missing.
    zrpc_server_append_data(reply, "capture_data_msg", block.data(), block.size() * 4 - b->m_shortBy);
  }
  static void stop(void* self, zrpc_reply* reply) {
    ++static_cast<FakeCaptureBackend*>(self)->stops;
    zrpc_server_set_status_msg(reply, 0, nullptr);
  }

  zrpc_server* m_server = nullptr;
  std::vector<int32_t> m_counts;
  size_t m_next = 0;
  int32_t m_startStatus;
  size_t m_shortBy;
};

// A playback backend on zrpc::Server: the block length follows from the start call.
class FakePlaybackBackend {
 public:
  // withDrain: the backend can end a playback after its queue (an older one only stops).
  explicit FakePlaybackBackend(bool withDrain = false) : url(uniqueUrl("inproc")), server(url) {
    // The geometry is kept for the data procedure below, whose expected length is computed from
    // it. A data call before this one therefore meets channels of 0.
    server.setHandlerWithArg<playback_info_msg>(backend_playback_start, [this](const playback_info_msg& i) {
      channels = i.channels;
      frames = i.frames;
      rate = i.sample_rate;
    });
    // The second function gives the expected argument length and is asked when a block arrives, so
    // it follows the latest start call. It answers 0 before a start, because backend_block_bytes
    // throws on zero channels. The last argument is the size of 8 channels of 1024 frames, 4 + 8 *
    // 1024 * 4 = 32772 bytes.
    server.setHandlerWithArg<playback_data_msg>(
        backend_playback_data_set,
        [this](const playback_data_msg& block) {
          // The exception's code and text travel back as the call's failure; the refused-block
          // test expects exactly these two at the client.
          if (refuseData) throw zrpc::ServerException(-99, "timeout waiting for fifo draining");
          std::lock_guard<std::mutex> lock(mutex);
          // The message carries no sample total, so the end is computed from the start call's
          // geometry. Reading that far relies on the length check, which has turned away blocks of
          // another size before this handler runs.
          blocks.emplace_back(block.samples, block.samples + channels * frames);
          headers.push_back(block.frames);
        },
        [this]() -> size_t { return channels > 0 ? endpoint::backend_block_bytes(channels, frames) : 0; },
        endpoint::backend_block_bytes(8, 1024));
    server.setHandler(backend_playback_stop, [this] { ++stops; });
    // Without this registration the drain procedure does not exist on the server, and the job is
    // then expected to fall back to a stop.
    if (withDrain) server.setHandler(backend_playback_drain, [this] { ++drains; });
    // Comes after the registrations, so no request can arrive while a procedure is still missing.
    server.startServer();
  }

  // Declared before server because members are initialised in declaration order and the server is
  // constructed from this string.
  std::string url;
  std::atomic<int> channels{0};
  std::atomic<int> frames{0};
  std::atomic<int> rate{0};
  std::atomic<int> stops{0};
  std::atomic<int> drains{0};
  std::atomic<bool> refuseData{false};
  std::mutex mutex;
  std::vector<std::vector<float>> blocks;
  std::vector<int32_t> headers;
  // Last on purpose: members are destroyed in reverse order, so the server goes first, while the
  // mutex, counters and vectors that its handlers use are still there.
  zrpc::Server server;
};

}  // namespace

// With 1 channel of 4 frames a block holds 4 samples, so the scripted counts 4, 1000, 2 and -3
// have to reach the consumer as 4, 4, 2 and 0.
TEST(CaptureJob, HandsEachBlockOnWithItsCountClampedAndStopsTheBackend) {
  FakeCaptureBackend backend({4, 1000, 2, -3});
  std::vector<int> counts;
  std::vector<float> firstSamples;
  // The stop condition looks at the vector the consumer fills, so the job ends after the fourth
  // block. A fifth block would add an entry and fail the comparison of counts below.
  endpoint::runCaptureJob(
      backend.url, capture_info_msg{1, 4, 48000}, [&] { return counts.size() == 4; },
      [&](const float* samples, int count) {
        counts.push_back(count);
        // Reads the first sample even when the count is 0. The consumer is still handed the
        // received block in that case, and the expected four values of 0.5 depend on it.
        firstSamples.push_back(samples[0]);
      });
  EXPECT_EQ(backend.info.channels, 1);
  EXPECT_EQ(backend.info.frames, 4);
  EXPECT_EQ(backend.info.sample_rate, 48000);
  EXPECT_EQ(counts, (std::vector<int>{4, 4, 2, 0}));
  EXPECT_EQ(firstSamples, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(backend.stops, 1);
}

// Blocks far larger than a reply the local RPC takes by default still arrive whole, over a
// transport that bounds what it reads.
TEST(CaptureJob, TakesBlocksLargerThanTheDefaultReply) {
  // The count covers all channels together: 2 * 4096 = 8192 passes unclamped for 4096 frames of 2
  // channels. The reply is 4 + 8192 * 4 = 32772 bytes.
  FakeCaptureBackend backend({2 * 4096}, 0, 0, "ipc");
  std::vector<float> last;
  endpoint::runCaptureJob(
      backend.url, capture_info_msg{2, 4096, 48000}, [&] { return !last.empty(); },
      [&](const float* samples, int count) { last.assign(samples, samples + count); });
  ASSERT_EQ(last.size(), 2u * 4096);
  // The last index is 8191, so the ramp ends at 8191.5, a value a float holds exactly. A block cut
  // short or shifted on the way would end differently.
  EXPECT_EQ(last.back(), 0.5f + 2 * 4096 - 1);
  EXPECT_EQ(backend.stops, 1);
}

TEST(CaptureJob, ShortReplyFailsTheJobAndStillStopsTheBackend) {
  FakeCaptureBackend backend({4}, 0, 4);
  try {
    // The condition never ends the job, so the failed receive is the only thing that can.
    endpoint::runCaptureJob(
        backend.url, capture_info_msg{1, 4, 48000}, [] { return false; }, [](const float*, int) {});
    FAIL() << "a short block was accepted";
  } catch (const zrpc::ClientException& e) {
    EXPECT_EQ(e.code(), -100);
    // The text is compared whole because it names the structure's tag, which tells a maintainer
    // which reply had the wrong length.
    EXPECT_STREQ(e.what(), "zrpc_client_receive (type='capture_data_msg'): CLIENT_RECV_LENGTH_ERROR");
  }
  // Checked outside the catch block: the start had succeeded, so the job owes the backend a stop
  // whatever ended it.
  EXPECT_EQ(backend.stops, 1);
}

// The consumer's own exception has to come out with its type unchanged, and the stop call has to
// happen on the way out.
TEST(CaptureJob, ConsumerFailureStopsTheBackendAndPassesOn) {
  FakeCaptureBackend backend({4});
  EXPECT_THROW(endpoint::runCaptureJob(
                   backend.url, capture_info_msg{1, 4, 48000}, [] { return false; },
                   [](const float*, int) { throw std::runtime_error("stream gone"); }),
               std::runtime_error);
  EXPECT_EQ(backend.stops, 1);
}

// A stop is owed only after a start that succeeded. Here the backend refuses the start with -95
// and must not hear from the job again.
TEST(CaptureJob, FailedStartIsNotFollowedByAStop) {
  FakeCaptureBackend backend({}, -95);
  try {
    // The condition is true from the outset, so a job that overlooked the refused start would end
    // and reach FAIL instead of running on.
    endpoint::runCaptureJob(
        backend.url, capture_info_msg{1, 4, 48000}, [] { return true; }, [](const float*, int) {});
    FAIL() << "no failure";
  } catch (const zrpc::ClientException& e) {
    EXPECT_EQ(e.code(), -95);
    EXPECT_STREQ(e.what(), "no device");
  }
  EXPECT_EQ(backend.stops, 0);
}

// The source's channel list may differ from the announced 2 channels of 4 frames, and the job has
// to bring it to that shape. Block 0 has a fifth left sample that is dropped, block 1 lacks the
// right channel and gets four zeros, and block 2 has a short right channel padded with two zeros
// and a third channel that is ignored.
TEST(PlaybackJob, SendsPlanarBlocksWithMissingSamplesAsZerosAndStopsTheBackend) {
  FakePlaybackBackend backend;
  const std::vector<float> left{1, 2, 3, 4, 5}, right{-1, -2, -3, -4}, shortRight{-9, -8}, extra{7, 7, 7, 7};
  int asked = 0;
  endpoint::runPlaybackJob(
      backend.url, playback_info_msg{2, 4, 44100}, [&](std::vector<endpoint::PlaybackChannel>& ch) {
        switch (asked++) {
          case 0:
            // A channel is a pointer and a length, not a copy. The job reads the samples after
            // this function returns, so they live in vectors outside it.
            ch = {{left.data(), left.size()}, {right.data(), right.size()}};
            return true;
          case 1:
            ch = {{left.data(), left.size()}};
            return true;
          case 2:
            ch = {{right.data(), right.size()}, {shortRight.data(), shortRight.size()}, {extra.data(), 4}};
            return true;
          // Returning false ends the stream without sending a block, so the fourth question leaves
          // three blocks at the backend.
          default:
            return false;
        }
      });
  EXPECT_EQ(backend.channels, 2);
  EXPECT_EQ(backend.frames, 4);
  EXPECT_EQ(backend.rate, 44100);
  // Planar order: the 4 frames of channel 0 come first, then the 4 frames of channel 1.
  const std::vector<std::vector<float>> expected{
      {1, 2, 3, 4, -1, -2, -3, -4}, {1, 2, 3, 4, 0, 0, 0, 0}, {-1, -2, -3, -4, -9, -8, 0, 0}};
  EXPECT_EQ(backend.blocks, expected);
  // The header stays at the announced 4 frames per channel even where samples were missing,
  // because the gap is filled with zeros.
  EXPECT_EQ(backend.headers, (std::vector<int32_t>{4, 4, 4}));
  EXPECT_EQ(backend.stops, 1);
}

// A source that ends its stream cleanly drains the backend (what it queued still plays), and only
// then is the playback over; a source that fails stops it at once. A backend that cannot drain is
// stopped.
TEST(PlaybackJob, ACleanEndDrainsTheBackendAFailedOneStopsIt) {
  const std::vector<float> samples{1, 2};
  struct Case {
    bool withDrain;
    bool sourceFails;
    int drains;
    int stops;
  };
  // A clean end with drain support gives one drain and no stop. A failing source gives one stop
  // even though drain is available, and a clean end without drain support also gives one stop.
  for (const Case& c : {Case{true, false, 1, 0}, Case{true, true, 0, 1}, Case{false, false, 0, 1}}) {
    SCOPED_TRACE(std::string(c.withDrain ? "drain" : "no drain") + (c.sourceFails ? ", source fails" : ""));
    FakePlaybackBackend backend(c.withDrain);
    int asked = 0;
    try {
      endpoint::runPlaybackJob(backend.url, playback_info_msg{1, 2, 48000},
                               [&](std::vector<endpoint::PlaybackChannel>& ch) {
                                 // Questions 0, 1 and 2 are answered with a block, and the fourth
                                 // one ends the stream or throws. All three blocks are therefore
                                 // sent before the ending that the case is about.
                                 if (asked++ == 3) {
                                   if (c.sourceFails) throw std::runtime_error("the client went away");
                                   return false;
                                 }
                                 ch = {{samples.data(), samples.size()}};
                                 return true;
                               });
      // Reached only when the job returned normally, so a failure that the job swallowed shows up
      // here.
      EXPECT_FALSE(c.sourceFails);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.sourceFails) << e.what();
    }
    EXPECT_EQ(backend.blocks.size(), 3u);
    EXPECT_EQ(backend.drains, c.drains);
    EXPECT_EQ(backend.stops, c.stops);
  }
}

// The source never ends its stream, so the refusal by the backend is what has to end the job. The
// backend's code and text must reach the caller unchanged, and the stop must still follow.
TEST(PlaybackJob, RefusedBlockFailsTheJobAndStillStopsTheBackend) {
  FakePlaybackBackend backend;
  backend.refuseData = true;
  const std::vector<float> left{1, 2};
  try {
    endpoint::runPlaybackJob(backend.url, playback_info_msg{1, 2, 48000},
                             [&](std::vector<endpoint::PlaybackChannel>& ch) {
                               ch = {{left.data(), left.size()}};
                               return true;
                             });
    FAIL() << "no failure";
  } catch (const zrpc::ClientException& e) {
    EXPECT_EQ(e.code(), -99);
    EXPECT_STREQ(e.what(), "timeout waiting for fifo draining");
  }
  EXPECT_EQ(backend.stops, 1);
}

TEST(PlaybackBackend, RefusesBlocksOfAnotherSizeAndKeepsServing) {
  FakePlaybackBackend backend;
  zrpc::ClientContext client(backend.url, 2000);
  // 514 words are 2056 bytes, the longest length sent below. Words rather than bytes give the
  // 4-byte alignment that the structure's fields need.
  std::vector<uint32_t> storage(1 + 2 * 256 + 1);  // room for the oversized case
  auto* block = reinterpret_cast<playback_data_msg*>(storage.data());
  block->frames = 256;

  struct Case {
    const char* what;
    size_t bytes;
    // A std::string so that comparing it with what() compares characters; two const char pointers
    // would be compared by address.
    std::string text;
  };
  // before the start call no block size is right
  try {
    // The explicit byte count replaces the size of the structure, whose samples extend past its
    // declared end. 2052 is right for 2 channels of 256 frames, yet the expected length is still 0
    // because no start has set the geometry.
    client.call_rpc(backend_playback_data_set, *block, 2052);
    FAIL() << "block before start accepted";
  } catch (const zrpc::ClientException& e) {
    EXPECT_EQ(e.code(), -96);
    EXPECT_STREQ(e.what(), "Wrong argument length 2052 for marwen_playback_data_set, expected 0");
  }
  client.call_rpc(backend_playback_start, playback_info_msg{2, 256, 48000});
  // One channel alone is 4 + 256 * 4 = 1028 bytes, and one sample too many is 2052 + 4 = 2056. The
  // check is for equality, so too long is refused as well as too short.
  for (const Case& c : std::vector<Case>{
           {"one channel short", 1028, "Wrong argument length 1028 for marwen_playback_data_set, expected 2052"},
           {"header only", 4, "Wrong argument length 4 for marwen_playback_data_set, expected 2052"},
           {"one sample over", 2056, "Wrong argument length 2056 for marwen_playback_data_set, expected 2052"}}) {
    try {
      client.call_rpc(backend_playback_data_set, *block, c.bytes);
      // ADD_FAILURE records the failure and goes on, so the remaining sizes are still tried.
      ADD_FAILURE() << c.what << " accepted";
    } catch (const zrpc::ClientException& e) {
      EXPECT_EQ(e.code(), -96) << c.what;
      EXPECT_EQ(e.what(), c.text) << c.what;
    }
  }
  block->samples[256] = 0.25f;  // first sample of channel 1, byte 1028
  // The same server accepts a correct block after four refusals, so a refused call leaves it
  // serving.
  EXPECT_NO_THROW(client.call_rpc(backend_playback_data_set, *block, 2052));
  std::lock_guard<std::mutex> lock(backend.mutex);
  // The refused blocks must not have reached the handler, so one block is stored in all. ASSERT,
  // because the next line indexes into the vector.
  ASSERT_EQ(backend.blocks.size(), 1u);
  EXPECT_EQ(backend.blocks[0][256], 0.25f);
}

TEST(Notifications, ArriveWithTheirValuesAndUnknownChangesAreAccepted) {
  const std::string url = uniqueUrl("ipc");
  std::mutex mutex;
  std::vector<uint32_t> changes;
  notification_sample_rate_updated rates{};
  zrpc::Server server(url);
  // The handlers capture the mutex and the two results by reference. The server is declared after
  // them and so is destroyed before them.
  server.setHandlerWithArg<notification_change_msg>(backend_notification_change_set,
                                                    [&](const notification_change_msg& m) {
                                                      std::lock_guard<std::mutex> lock(mutex);
                                                      changes.push_back(m.change);
                                                    });
  server.setHandlerWithArg<notification_sample_rate_updated>(backend_notification_sample_rate_updated,
                                                             [&](const notification_sample_rate_updated& m) {
                                                               std::lock_guard<std::mutex> lock(mutex);
                                                               rates = m;
                                                             });
  server.startServer();

  zrpc::ClientContext backend(url, 2000);
  backend.call_rpc(backend_notification_change_set, notification_change_msg{backend_change_active_slot});
  // The change travels as a plain number, so a value outside the named ones still arrives as it
  // was sent.
  backend.call_rpc(backend_notification_change_set, notification_change_msg{5});
  backend.call_rpc(backend_notification_sample_rate_updated, notification_sample_rate_updated{0, 96000, 48000});
  std::lock_guard<std::mutex> lock(mutex);
  // The 2 is the wire value of backend_change_active_slot; comparing numbers pins the constant
  // itself.
  EXPECT_EQ(changes, (std::vector<uint32_t>{2, 5}));
  EXPECT_EQ(rates.rate, 96000);
  EXPECT_EQ(rates.stimuli_rate, 48000);
}
