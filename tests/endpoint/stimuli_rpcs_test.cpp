// Measurement stimuli over gRPC against a test device: what PrepareStimuli accepts, the progress
// stream of StartStimuli, its cancellation and failures, and the recording against a capture
// backend served over the local RPC.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestBackends.h"
#include "TestDevice.h"
#include "zrpc/ClientContext.h"

namespace {

using namespace endpointtest;
using Code = grpc::StatusCode;
using Clock = std::chrono::steady_clock;

ep::StimuliPrepare stimulus(ep::StimuliType type, int variant, std::vector<int> speakers) {
  ep::StimuliPrepare p;
  p.mutable_stimulus()->set_type(type);
  p.mutable_stimulus()->set_variant(variant);
  for (int s : speakers) p.add_speaker_idxs(s);
  return p;
}

grpc::Status prepare(ServedDevice& d, const ep::StimuliPrepare& p) {
  ep::Void r;
  return d.stub->PrepareStimuli(ServedDevice::context().get(), p, &r);
}

struct Received {
  std::vector<float> progress;
  std::vector<Clock::time_point> at;
  grpc::Status status;
};

Received startStimuli(ServedDevice& d, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  Received out;
  auto ctx = ServedDevice::context(timeout);
  auto reader = d.stub->StartStimuli(ctx.get(), ep::StimuliStart());
  ep::Progress p;
  while (reader->Read(&p)) {
    out.progress.push_back(p.progress());
    out.at.push_back(Clock::now());
  }
  out.status = reader->Finish();
  return out;
}

// What cannot be played is refused, and a refused prepare replaces what was prepared before: the
// next start is refused and plays nothing (not the stimulus the client has moved on from).
TEST(PrepareStimuli, RefusesWhatCannotBePlayedAndLeavesNothingPrepared) {
  ServedDevice d(makeServerInfo());  // three speakers
  const auto nothing = startStimuli(d);
  EXPECT_EQ(nothing.status.error_code(), Code::FAILED_PRECONDITION) << "nothing prepared yet";
  EXPECT_EQ(nothing.status.error_message(), "No stimulus prepared");
  struct Case {
    ep::StimuliPrepare request;
    const char* message;
  } refused[] = {
      {stimulus(ep::LOG_SWEEP_STIMULUS, 0, {0, 3}), "Speaker index 3 is out of bounds."},
      {stimulus(ep::LOG_SWEEP_STIMULUS, 0, {-1}), "Speaker index -1 is out of bounds."},
      {stimulus(ep::LOG_SWEEP_STIMULUS, 0, {0, 1, 2, 0, 1}), "Too many speakers for one stimuli sequence."},
      {stimulus(ep::PINK_NOISE_STIMULUS, 0, {}), "Level calibration needs a speaker."},
      {stimulus(ep::LOG_SWEEP_STIMULUS, 1, {}), "Level calibration needs a speaker."},
  };
  for (const auto& c : refused) {
    ASSERT_TRUE(prepare(d, stimulus(ep::LOG_SWEEP_STIMULUS, 0, {0, 2})).ok());
    const auto status = prepare(d, c.request);
    EXPECT_EQ(status.error_code(), Code::INVALID_ARGUMENT) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
    const auto start = startStimuli(d);
    EXPECT_EQ(start.status.error_code(), Code::FAILED_PRECONDITION) << c.message;
    EXPECT_EQ(start.status.error_message(), "No stimulus prepared");
    EXPECT_TRUE(start.progress.empty());
  }
  EXPECT_EQ(d.device->callCount("onStartStimuli"), 0);

  // What a device can play is accepted and handed over whole.
  ASSERT_TRUE(prepare(d, stimulus(ep::PINK_NOISE_STIMULUS, 7, {2})).ok());
  EXPECT_TRUE(startStimuli(d).status.ok());
  const auto noise = d.device->get([](const TestDevice& t) { return t.started; });
  EXPECT_EQ(noise.type, ep::PINK_NOISE_STIMULUS);
  EXPECT_EQ(noise.variant, 7);
  EXPECT_EQ(noise.speakers, (std::vector<int>{2}));
  ASSERT_TRUE(prepare(d, stimulus(ep::LOG_SWEEP_STIMULUS, 0, {})).ok());  // the built-in sequence
  EXPECT_TRUE(startStimuli(d).status.ok());
  EXPECT_EQ(d.device->get([](const TestDevice& t) { return t.started; }).speakers, std::vector<int>{});
}

// A device with a sweep prepared over two speakers.
struct PreparedDevice : ServedDevice {
  PreparedDevice() : ServedDevice(makeServerInfo()) {
    EXPECT_TRUE(prepare(*this, stimulus(ep::LOG_SWEEP_STIMULUS, 0, {0, 2})).ok());
  }
};

// The first report comes at once, the next ones a report period apart; the call ends with the
// first report that reaches 1, and the stimulus is stopped once.
TEST(StartStimuli, ReportsProgressEveryHalfSecondUntilDone) {
  PreparedDevice d;
  const std::vector<float> steps{0.0f, 0.25f, 0.75f, 1.0f, 0.5f};
  std::mutex mutex;
  std::vector<Clock::time_point> polled;  // when the device was asked, on the stimuli task
  d.device->set([&](TestDevice& t) {
    t.progressAt = [&](int n) {
      std::lock_guard<std::mutex> guard(mutex);
      polled.push_back(Clock::now());
      return steps[size_t(std::min(n, 4))];
    };
  });
  const auto called = Clock::now();
  const auto r = startStimuli(d);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.progress, (std::vector<float>{0.0f, 0.25f, 0.75f, 1.0f}));
  std::lock_guard<std::mutex> guard(mutex);
  ASSERT_EQ(polled.size(), 4u);
  EXPECT_LT(polled[0] - called, std::chrono::seconds(5));
  for (size_t i = 1; i < polled.size(); ++i) {
    EXPECT_GE(polled[i] - polled[i - 1], std::chrono::milliseconds(450)) << i;
  }
  EXPECT_EQ(d.device->callCount("onStartStimuli"), 1);
  EXPECT_EQ(d.device->callCount("onStimuliProgress"), 4);
  EXPECT_EQ(d.device->callCount("onStopStimuli"), 1);
}

TEST(StartStimuli, CancellingStopsTheStimulusOnceAndAnswersCancelled) {
  PreparedDevice d;
  d.device->set([&](TestDevice& t) { t.progressAt = [](int) { return 0.1f; }; });
  auto ctx = ServedDevice::context();
  auto reader = d.stub->StartStimuli(ctx.get(), ep::StimuliStart());
  ep::Progress p;
  ASSERT_TRUE(reader->Read(&p));
  ctx->TryCancel();
  while (reader->Read(&p)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), Code::CANCELLED);
  const auto answer = d.device->answer("StartStimuli");
  EXPECT_EQ(answer.error_code(), Code::CANCELLED);
  EXPECT_EQ(answer.error_message(), "cancelled");
  EXPECT_EQ(d.device->callCount("onStopStimuli"), 1);
}

// How a failing hook answers: a start that fails leaves nothing to stop; a failing stop never
// changes the answer.
TEST(StartStimuli, HookFailuresAnswerByKind) {
  struct Case {
    const char* hook;
    std::function<void()> thrower;
    Code code;
    const char* message;
    int stops;
  } cases[] = {
      {"onStartStimuli", [] { throw grpc::Status(Code::FAILED_PRECONDITION, ""); }, Code::FAILED_PRECONDITION, "", 0},
      {"onStartStimuli", [] { throw std::runtime_error("zhdsp stimuli start failed, code = 1"); }, Code::UNKNOWN,
       "zhdsp stimuli start failed, code = 1", 0},
      {"onStimuliProgress", [] { throw std::runtime_error("Runtime not initialized"); }, Code::UNKNOWN,
       "Runtime not initialized", 1},
      {"onStopStimuli", [] { throw std::runtime_error("stop failed"); }, Code::OK, "", 1},
  };
  for (const auto& c : cases) {
    PreparedDevice d;
    d.device->fail(c.hook, c.thrower);
    const auto r = startStimuli(d);
    EXPECT_EQ(r.status.error_code(), c.code) << c.hook;
    EXPECT_EQ(r.status.error_message(), c.message) << c.hook;
    EXPECT_EQ(d.device->callCount("onStopStimuli"), c.stops) << c.hook;
  }
}

// A client can have its starts refused as often as it likes, on several threads: for a device
// that cannot start a stimulus, or that plays none (no audio runs), and for want of a place while
// the others' starts are in progress, the log says so a few times.
TEST(StartStimuli, StartsRefusedAgainAndAgainLeaveAFewLines) {
  const struct {
    const char* name;
    std::function<void()> thrower;
    Code code;
  } cases[] = {
      {"the runtime fails", [] { throw std::runtime_error("zhdsp stimuli start failed, code = 1"); }, Code::UNKNOWN},
      {"no audio runs", [] { throw grpc::Status(Code::FAILED_PRECONDITION, ""); }, Code::FAILED_PRECONDITION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedDevice d;
    d.device->fail("onStartStimuli", c.thrower);
    testsupport::LogCapture log;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 250; ++i)
          if (const Code code = startStimuli(d).status.error_code(); code == c.code || code == Code::RESOURCE_EXHAUSTED)
            ++refused;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 2000);
    int lines = 0;
    for (const auto& event : log.events()) lines += event.level >= zolva::log::INFO ? 1 : 0;
    EXPECT_LE(lines, 4) << "a line or two for each of the two refusals";
  }
}

// ---- Recording ----

// A test device with a capture backend of blocks of 64 frames at 48000 Hz.
struct RecordingDevice {
  explicit RecordingDevice(std::chrono::milliseconds period = std::chrono::milliseconds(2), int32_t startStatus = 0)
      : backend(period, startStatus),
        served(makeServerInfo([this](nlohmann::json& doc) { doc["backends"]["capture"] = backend.url; })) {
    served.device->set([](TestDevice& t) { t.streams.capture = {1, 64, 48000}; });
    served.device->updateStreamingInfoFromBackends();
    EXPECT_TRUE(prepare(served, stimulus(ep::LOG_SWEEP_STIMULUS, 0, {0})).ok());
  }
  CaptureBackend backend;
  ServedDevice served;
};

struct Recorded {
  std::vector<ep::AudioBuffers> messages;
  grpc::Status status;
};

Recorded record(ServedDevice& d) {
  Recorded out;
  auto ctx = ServedDevice::context();
  auto reader = d.stub->StartRecordingStimuli(ctx.get(), ep::StimuliStart());
  ep::AudioBuffers m;
  while (reader->Read(&m)) out.messages.push_back(m);
  out.status = reader->Finish();
  return out;
}

// A start that never finishes (a level calibration plays until it is cancelled) holds a server
// thread: beyond the places every further start is refused at once with a text, and a place frees
// when its call ends.
TEST(StartStimuli, StartsBeyondThePlacesAreRefusedAtOnce) {
  PreparedDevice d;
  d.device->set([&](TestDevice& t) { t.progressAt = [](int) { return 0.1f; }; });
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<ep::Progress>>> held;
  for (int i = 0; i < BaseRpcHandler::kMaxStimuliStarts; ++i) {
    contexts.push_back(ServedDevice::context());
    held.push_back(d.stub->StartStimuli(contexts.back().get(), ep::StimuliStart()));
    ep::Progress p;
    ASSERT_TRUE(held.back()->Read(&p));  // running
  }
  // Each further start within a deadline of its own: one that is let through (and plays until its
  // deadline) fails its check then, and the rest are not tried.
  bool refusedAll = true;
  for (int i = 0; i < 20 && refusedAll; ++i) {
    const auto began = Clock::now();
    const auto refused = startStimuli(d, std::chrono::seconds(3));
    refusedAll = refused.status.error_code() == Code::RESOURCE_EXHAUSTED;
    EXPECT_EQ(refused.status.error_code(), Code::RESOURCE_EXHAUSTED)
        << "start " << i + 1 << " beyond the places: " << refused.status.error_message() << " after "
        << refused.progress.size() << " progress messages";
    EXPECT_EQ(refused.status.error_message(), "Too many stimuli in progress");
    EXPECT_TRUE(refused.progress.empty());
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(1));
  }
  EXPECT_EQ(d.device->callCount("onStartStimuli"), BaseRpcHandler::kMaxStimuliStarts);
  if (!refusedAll) {
    for (auto& c : contexts) c->TryCancel();
    for (auto& reader : held) {
      ep::Progress p;
      while (reader->Read(&p)) {
      }
      reader->Finish();
    }
    return;
  }

  contexts.front()->TryCancel();
  ep::Progress p;
  while (held.front()->Read(&p)) {
  }
  EXPECT_EQ(held.front()->Finish().error_code(), Code::CANCELLED);
  d.device->set([&](TestDevice& t) { t.progressAt = [](int) { return 1.0f; }; });
  ASSERT_TRUE(testsupport::eventually([&] { return startStimuli(d).status.ok(); }));
  contexts.back()->TryCancel();
}

TEST(StartRecordingStimuli, WithoutCaptureBackendIsUnimplemented) {
  ServedDevice d(makeServerInfo());
  const auto r = record(d);
  EXPECT_EQ(r.status.error_code(), Code::UNIMPLEMENTED);
  EXPECT_EQ(r.status.error_message(), "unimplemented");
  EXPECT_EQ(d.device->callCount("onStartStimuli"), 0);
}

// Numbered blocks of the backend's samples stream while the stimulus plays and for its tail;
// the backend is started and stopped once.
TEST(StartRecordingStimuli, StreamsTheCapturedBlocksInOrderAroundTheStimulus) {
  RecordingDevice rd;
  const std::vector<float> steps{0.0f, 0.5f, 1.0f};
  rd.served.device->set(
      [&](TestDevice& t) { t.progressAt = [steps](int n) { return steps[size_t(std::min(n, 2))]; }; });
  const auto r = record(rd.served);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_GE(r.messages.size(), 10u);
  for (size_t n = 0; n < r.messages.size(); ++n) {
    const auto& m = r.messages[n];
    ASSERT_EQ(m.index(), n);
    ASSERT_EQ(m.buffers_size(), 1);
    ASSERT_EQ(m.buffers(0).samples_size(), 64);
    EXPECT_EQ(m.buffers(0).samples(63), CaptureBackend::sample(n, 63)) << n;
  }
  EXPECT_EQ(rd.served.device->callCount("onStimuliProgress"), 3);
  EXPECT_EQ(rd.served.device->callCount("onStopStimuli"), 1);
  EXPECT_EQ(rd.backend.starts.load(), 1);
  EXPECT_EQ(rd.backend.stops.load(), 1);
  EXPECT_EQ(rd.backend.frames.load(), 64);
  EXPECT_EQ(rd.backend.channels.load(), 1);
}

TEST(StartRecordingStimuli, OneRecordingAtATime) {
  RecordingDevice rd;
  rd.served.device->set([&](TestDevice& t) { t.progressAt = [](int) { return 0.0f; }; });
  auto ctx = ServedDevice::context();
  auto first = rd.served.stub->StartRecordingStimuli(ctx.get(), ep::StimuliStart());
  ep::AudioBuffers m;
  ASSERT_TRUE(first->Read(&m));
  const auto second = record(rd.served);
  EXPECT_EQ(second.status.error_code(), Code::RESOURCE_EXHAUSTED);
  EXPECT_EQ(second.status.error_message(), "Measurement session active!");
  ctx->TryCancel();
  while (first->Read(&m)) {
  }
  first->Finish();
  EXPECT_EQ(rd.served.device->answer("StartRecordingStimuli", 1).error_code(), Code::CANCELLED);
  EXPECT_EQ(rd.served.device->callCount("onStopStimuli"), 1);
  // The lock went with the first call.
  rd.served.device->set([&](TestDevice& t) { t.progressAt = nullptr; });
  EXPECT_TRUE(record(rd.served).status.ok());
}

TEST(StartRecordingStimuli, CaptureFailuresAnswerWithoutStartingTheStimulus) {
  {
    // No block within a second: the stimulus never starts and the capture is stopped.
    RecordingDevice stalled(std::chrono::milliseconds(1500));
    const auto r = record(stalled.served);
    EXPECT_EQ(r.status.error_code(), Code::UNKNOWN);
    EXPECT_EQ(r.status.error_message(), "Record streaming timeout before starting stimuli");
    EXPECT_EQ(stalled.backend.stops.load(), 1);
    EXPECT_EQ(stalled.served.device->callCount("onStartStimuli"), 0);
  }
  {
    // A backend that refuses the start cancels the call; the answer is the backend's status.
    RecordingDevice refused(std::chrono::milliseconds(2), -96);
    EXPECT_EQ(record(refused.served).status.error_code(), Code::CANCELLED);
    const auto answer = refused.served.device->answer("StartRecordingStimuli");
    EXPECT_EQ(answer.error_code(), Code::INVALID_ARGUMENT);
    EXPECT_EQ(answer.error_message(), "no capture device");
    EXPECT_EQ(refused.backend.stops.load(), 0);
    EXPECT_EQ(refused.served.device->callCount("onStartStimuli"), 0);
  }
}

}  // namespace
