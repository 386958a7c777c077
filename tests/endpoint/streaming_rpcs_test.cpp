// StartStreaming over gRPC against a test device whose backends are served over the local RPC:
// the playback-only exchange, blocks of any shape, refusals by the backend, and capture.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestBackends.h"
#include "TestDevice.h"
#include "support/TestSupport.h"
#include "zrpc/ClientContext.h"

namespace {

using namespace endpointtest;
using Code = grpc::StatusCode;

constexpr int kFrames = 256;  // the streaming block
constexpr int kSpeakers = 3;  // of the test document

// A test device with a playback backend and, optionally, a capture backend.
struct StreamingDevice {
  explicit StreamingDevice(bool withCapture, int playbackStartStatus = 0)
      : playback(playbackStartStatus), served(makeServerInfo([&](nlohmann::json& doc) {
          doc["backends"]["playback"] = playback.url;
          doc["backends"]["capture"] = capture.url;
        })) {
    served.device->set([withCapture](TestDevice& t) {
      t.streams.playback = {kSpeakers, kFrames, 48000};
      if (withCapture) t.streams.capture = {1, kFrames, 48000};
    });
    served.device->updateStreamingInfoFromBackends();
  }
  PlaybackBackend playback;
  CaptureBackend capture{std::chrono::milliseconds(2)};
  ServedDevice served;
};

ep::AudioBuffers message(const std::vector<std::vector<float>>& channels) {
  ep::AudioBuffers m;
  for (size_t c = 0; c < channels.size(); ++c) {
    auto* b = m.add_buffers();
    b->set_index(int(c));
    for (float v : channels[c]) b->add_samples(v);
  }
  return m;
}

std::vector<float> ramp(size_t n, float start) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + float(i);
  return v;
}

TEST(StartStreaming, WithoutBackendsIsUnimplemented) {
  ServedDevice d(makeServerInfo());
  auto ctx = ServedDevice::context();
  auto stream = d.stub->StartStreaming(ctx.get());
  stream->WritesDone();
  const auto status = stream->Finish();
  EXPECT_EQ(status.error_code(), Code::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "unimplemented");
}

// The device asks for each block with an empty message; every block reaches the backend with
// missing and short channels filled with silence and extra ones dropped; closing the sending
// side ends the call with OK once the backend was stopped.
TEST(StartStreaming, PlaybackOnlyAsksForEachBlockAndEndsWhenTheClientIsDone) {
  StreamingDevice sd(false);
  auto ctx = ServedDevice::context();
  auto stream = sd.served.stub->StartStreaming(ctx.get());
  const std::vector<ep::AudioBuffers> sent = {
      message({ramp(kFrames, 0), ramp(kFrames, 1000), ramp(kFrames, 2000)}),
      message({ramp(kFrames, 3000), ramp(100, 4000)}),  // a short channel, a missing one
      message({ramp(kFrames, 5000), ramp(kFrames, 6000), ramp(kFrames, 7000), ramp(kFrames, 8000)}),
      message({}),
  };
  ep::AudioBuffers asked;
  for (const auto& m : sent) {
    ASSERT_TRUE(stream->Read(&asked));
    EXPECT_EQ(asked.buffers_size(), 0);
    ASSERT_TRUE(stream->Write(m));
  }
  ASSERT_TRUE(stream->Read(&asked));  // the next block is asked for
  stream->WritesDone();
  while (stream->Read(&asked)) {
  }
  const auto status = stream->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(sd.served.device->answer("StartStreaming").error_code(), Code::OK);
  EXPECT_EQ(sd.playback.starts.load(), 1);
  EXPECT_EQ(sd.playback.stops.load(), 1);
  EXPECT_EQ(sd.playback.channels.load(), kSpeakers);
  EXPECT_EQ(sd.playback.frames.load(), kFrames);
  EXPECT_EQ(sd.playback.rate.load(), 48000);

  const auto blocks = sd.playback.received();
  ASSERT_EQ(blocks.size(), sent.size());
  for (size_t b = 0; b < blocks.size(); ++b) {
    ASSERT_EQ(blocks[b].size(), size_t(kSpeakers * kFrames));
    for (int c = 0; c < kSpeakers; ++c) {
      const auto& buffers = sent[b].buffers();
      const int have = c < buffers.size() ? buffers[c].samples_size() : 0;
      for (int i = 0; i < kFrames; ++i) {
        const float expected = i < have ? buffers[c].samples(i) : 0.0f;
        ASSERT_EQ(blocks[b][size_t(c * kFrames + i)], expected) << "block " << b << " channel " << c << " frame " << i;
      }
    }
  }
}

// A backend that refuses the start ends the call with its status, and is not stopped.
// A stream holds a server thread for as long as its client keeps it open, and the device has one
// playback path: a further stream is refused with a text while one runs, and taken once it ended.
TEST(StartStreaming, OneStreamAtATime) {
  StreamingDevice sd(false);
  auto firstContext = ServedDevice::context();
  auto first = sd.served.stub->StartStreaming(firstContext.get());
  ep::AudioBuffers asked;
  ASSERT_TRUE(first->Read(&asked));  // the device asks for its first block: the stream runs
  for (int i = 0; i < 3; ++i) {
    auto context = ServedDevice::context();
    auto further = sd.served.stub->StartStreaming(context.get());
    further->WritesDone();
    while (further->Read(&asked)) {
    }
    const auto status = further->Finish();
    EXPECT_EQ(status.error_code(), Code::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), "Another stream is in progress");
  }
  first->WritesDone();
  while (first->Read(&asked)) {
  }
  ASSERT_TRUE(first->Finish().ok());

  auto againContext = ServedDevice::context();
  auto again = sd.served.stub->StartStreaming(againContext.get());
  EXPECT_TRUE(again->Read(&asked));
  again->WritesDone();
  while (again->Read(&asked)) {
  }
  EXPECT_TRUE(again->Finish().ok());
}

// A client that opens a stream and then neither sends nor reads holds the one place only until
// the idle timeout: its stream is ended (the backend stopped) and a client on a connection of its
// own streams; a stream that keeps moving outlives the timeout many times over.
TEST(StartStreaming, AStreamThatStopsMovingIsEnded) {
  using namespace std::chrono_literals;
  StreamingDevice sd(false);
  testsupport::LogCapture log;
  sd.served.device->setStreamingIdleTimeout(300ms);
  auto stalledContext = ServedDevice::context();
  auto stalled = sd.served.stub->StartStreaming(stalledContext.get());
  const auto began = std::chrono::steady_clock::now();
  // It never reads, never sends.
  grpc::ChannelArguments args;
  args.SetInt("zhp.test.own-connection", 1);
  auto other = ep::EndpointDevice::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(sd.served.port),
                                                                     grpc::InsecureChannelCredentials(), args));
  const auto stream = [&](int blocks) {
    auto ctx = ServedDevice::context();
    auto s = other->StartStreaming(ctx.get());
    ep::AudioBuffers asked;
    int sent = 0;
    while (sent < blocks && s->Read(&asked)) {
      if (!s->Write(message({ramp(kFrames, 0.0f)}))) break;
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    s->WritesDone();
    while (s->Read(&asked)) {
    }
    const grpc::Status status = s->Finish();
    return status.ok() ? sent : -1 - static_cast<int>(status.error_code());
  };
  ASSERT_TRUE(testsupport::eventually([&] { return stream(1) == -1 - int(Code::RESOURCE_EXHAUSTED); }));
  // Served within a second of the timeout, and it plays.
  ASSERT_TRUE(testsupport::eventually([&] { return stream(1) == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 300ms + 1s);
  EXPECT_TRUE(log.has(zolva::log::WARNING, "Stream ended: nothing moved for 300 ms"));
  ep::AudioBuffers unread;
  while (stalled->Read(&unread)) {
  }
  EXPECT_EQ(stalled->Finish().error_code(), Code::CANCELLED);
  EXPECT_EQ(sd.playback.stops.load(), sd.playback.starts.load());
  // 50 blocks 20 ms apart: a full second of a moving stream.
  EXPECT_EQ(stream(50), 50);
}

TEST(StartStreaming, RefusedPlaybackStartAnswersTheBackendStatus) {
  StreamingDevice sd(false, -96);
  auto ctx = ServedDevice::context();
  auto stream = sd.served.stub->StartStreaming(ctx.get());
  ep::AudioBuffers m;
  EXPECT_FALSE(stream->Read(&m));
  const auto status = stream->Finish();
  EXPECT_EQ(status.error_code(), Code::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "playback refused");
  EXPECT_EQ(sd.playback.starts.load(), 1);
  EXPECT_EQ(sd.playback.stops.load(), 0);
}

TEST(StartStreaming, RefusedBlockCancelsTheCallAndStopsPlayback) {
  StreamingDevice sd(false);
  sd.playback.refuseData = true;
  auto ctx = ServedDevice::context();
  auto stream = sd.served.stub->StartStreaming(ctx.get());
  ep::AudioBuffers m;
  ASSERT_TRUE(stream->Read(&m));
  stream->Write(message({ramp(kFrames, 0)}));
  while (stream->Read(&m)) {
  }
  EXPECT_EQ(stream->Finish().error_code(), Code::CANCELLED);
  sd.served.device->answer("StartStreaming");
  EXPECT_EQ(sd.playback.stops.load(), 1);
}

// With a capture backend its numbered blocks stream to the client (and pace it instead of the
// empty requests) while the client's blocks play; the call runs until the client cancels, and
// both backends are then stopped.
TEST(StartStreaming, CapturedBlocksReachTheClientWhileItsBlocksPlay) {
  StreamingDevice sd(true);
  auto ctx = ServedDevice::context();
  auto stream = sd.served.stub->StartStreaming(ctx.get());
  ep::AudioBuffers m;
  for (uint64_t n = 0; n < 20; ++n) {
    ASSERT_TRUE(stream->Read(&m));
    ASSERT_EQ(m.index(), n);
    ASSERT_EQ(m.buffers_size(), 1);
    ASSERT_EQ(m.buffers(0).samples_size(), kFrames);
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_EQ(m.buffers(0).samples(i), CaptureBackend::sample(n, i)) << n;
    }
    if (n < 5) {
      ASSERT_TRUE(stream->Write(message({ramp(kFrames, float(n))})));
    }
  }
  testsupport::eventually([&] { return sd.playback.received().size() >= 5; });
  EXPECT_EQ(sd.playback.received().size(), 5u);
  ctx->TryCancel();
  while (stream->Read(&m)) {
  }
  stream->Finish();
  sd.served.device->answer("StartStreaming");
  EXPECT_EQ(sd.capture.starts.load(), 1);
  EXPECT_EQ(sd.capture.stops.load(), 1);
  EXPECT_EQ(sd.playback.stops.load(), 1);
}

}  // namespace
