// The endpoint device's stimuli and streaming as a client hears them: the device is served over
// gRPC on 127.0.0.1 while an audio thread calls processBlock and keeps what leaves the speakers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "EndpointTestModel.h"
#include "TestDevice.h"
#include "endpoint/device/EndpointDeviceImpl.h"
#include "support/TestSupport.h"
#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_stimuli.h"

namespace {

namespace ep = zio::endpoint;
using namespace endpointtest;
using Clock = std::chrono::steady_clock;
using Code = grpc::StatusCode;

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kSpeakers = 3;
constexpr float kInput = 0.25f;

// Keeps the answers of the long-running calls: a client that cancelled sees only its own status.
class AnsweringDevice : public EndpointDeviceImpl {
 public:
  using EndpointDeviceImpl::EndpointDeviceImpl;
  grpc::Status StartStimuli(grpc::ServerContext* c, const ep::StimuliStart* r,
                            grpc::ServerWriter<ep::Progress>* w) override {
    return answered(EndpointDeviceImpl::StartStimuli(c, r, w));
  }
  grpc::Status StartStreaming(grpc::ServerContext* c,
                              grpc::ServerReaderWriter<ep::AudioBuffers, ep::AudioBuffers>* s) override {
    return answered(EndpointDeviceImpl::StartStreaming(c, s));
  }
  // Waits up to 20 s for the next answer.
  grpc::Status answer() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return !m_answers.empty(); })) {
      return grpc::Status(Code::DEADLINE_EXCEEDED, "no answer");
    }
    grpc::Status s = m_answers.front();
    m_answers.erase(m_answers.begin());
    return s;
  }

 private:
  grpc::Status answered(grpc::Status s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.push_back(s);
    m_cv.notify_all();
    return s;
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<grpc::Status> m_answers;
};

// The device at 48000 Hz in blocks of 512, served on 127.0.0.1; with audio, a thread plays
// blocks at 1.5 times real time (never faster, so a stimulus keeps its watchdog fed) with every
// input at `input`, and records each speaker.
class AudioRig {
 public:
  explicit AudioRig(bool streaming, bool prepare = true) : info(makeServerInfo()) {
    EndpointDeviceImpl::Config config;
    config.enableStreaming = streaming;
    config.teltraTopology = 0;  // each speaker passes its input while no filter is loaded
    device = std::make_unique<AnsweringDevice>(nullptr, info, nullptr, &model, config);
    if (prepare) {
      device->prepareInternal(kRate, kBlock, -1);
      device->setStateToDSP(ep::OperationMode());
      device->setMasterGainToDSP(0.0f);
    }
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(device.get());
    server = builder.BuildAndStart();
    if (!server || port == 0) throw std::runtime_error("the test gRPC server did not start");
    stub = ep::EndpointDevice::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    for (auto& c : recording) c.resize(size_t(kRate) * 30);
  }
  ~AudioRig() {
    stopAudio();
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
  }

  void startAudio() {
    audio = std::thread([this] {
      std::vector<std::vector<float>> data(kSpeakers, std::vector<float>(kBlock));
      std::vector<float*> ptrs;
      for (auto& c : data) ptrs.push_back(c.data());
      audio::Block block;
      block.channels = ptrs.data();
      block.numChannels = kSpeakers;
      block.numSamples = kBlock;
      const auto period = std::chrono::microseconds(1000000LL * kBlock / kRate * 2 / 3);
      while (!stop.load()) {
        for (auto& c : data) std::fill(c.begin(), c.end(), input.load());
        block.isClear = false;
        device->processBlock(block);
        const size_t at = recorded.load();
        if (at + kBlock <= recording[0].size()) {
          for (int c = 0; c < kSpeakers; ++c) std::copy(data[c].begin(), data[c].end(), recording[c].begin() + at);
          recorded.store(at + kBlock);
        }
        std::this_thread::sleep_for(period);
      }
    });
  }
  void stopAudio() {
    stop = true;
    if (audio.joinable()) audio.join();
  }
  // Waits until at least `frames` are recorded (false after 30 s).
  bool waitFor(size_t frames) {
    return testsupport::eventually([&] { return recorded.load() >= frames; }, std::chrono::seconds(30),
                                   std::chrono::milliseconds(2));
  }
  static std::unique_ptr<grpc::ClientContext> context() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return ctx;
  }
  grpc::Status prepareStimulus(ep::StimuliType type, int variant, std::vector<int> speakers) {
    ep::StimuliPrepare p;
    p.mutable_stimulus()->set_type(type);
    p.mutable_stimulus()->set_variant(variant);
    for (int s : speakers) p.add_speaker_idxs(s);
    ep::Void v;
    return stub->PrepareStimuli(context().get(), p, &v);
  }

  TestModel model;
  std::shared_ptr<ServerInfo> info;
  std::unique_ptr<AnsweringDevice> device;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<ep::EndpointDevice::Stub> stub;
  std::atomic<float> input{kInput};
  // Written by the audio thread below `recorded`, read by the test below it.
  std::vector<float> recording[kSpeakers];
  std::atomic<size_t> recorded{0};
  std::atomic<bool> stop{false};
  std::thread audio;
};

// The measurement sweep as the runtime generates it at 48000 Hz.
std::vector<float> referenceSweep() {
  zdsp_malloc_allocator storage{};
  zdsp_allocator* heap = zdsp_malloc_allocator_init(0, &storage);
  zdsp_stimuli_generator* g = nullptr;
  zdsp_stimuli_generator_alloc(heap, &g, ZDSP_STIMULI_LOG_SWEEP);
  const zdsp_stimuli_sweep_params params{kRate, 5 * kRate, 10.0f, float(kRate / 2), 300.0f};
  std::vector<float> out(size_t(5 * kRate));
  if (zdsp_stimuli_generator_init(g, ZDSP_STIMULI_LOG_SWEEP, &params) == 0) {
    zdsp_stimuli_generator_generate(g, out.data(), int(out.size()));
  }
  zdsp_malloc_allocator_free(&storage);
  return out;
}

// Silence in the stimuli path carries the recursive filters' anti-denormal offset (1e-20).
constexpr float kSilence = 1e-12f;

size_t firstNonZero(const std::vector<float>& v, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (std::fabs(v[i]) > kSilence) return i;
  }
  return to;
}

// Every sample from `from` to `to` is the pass-through of the input.
bool correctedFrom(const AudioRig& rig, size_t from, size_t to, int channels = 2) {
  for (int c = 0; c < channels; ++c) {
    for (size_t i = from; i < to; ++i) {
      if (std::fabs(rig.recording[c][i] - kInput) > 1e-6f) return false;
    }
  }
  return true;
}

// Where the recording settles on the corrected input for a whole second, searching from `from`.
size_t settled(const AudioRig& rig, size_t from, size_t to) {
  for (size_t at = from; at + size_t(kRate) <= to; at += kBlock) {
    if (correctedFrom(rig, at, at + size_t(kRate))) return at;
  }
  return to;
}

// Speakers 0 and 2 play the measurement sweep in turn, half a second apart, speaker 2 at its
// stimuli gain of -6 dB and speaker 1 not at all; progress arrives at once, then every half
// second, and the call ends with the first report of 1. The sweep starts from a runtime resting
// on the silent input.
TEST(EndpointDeviceStimuli, SweepLeavesTheSpeakersAtThePreparedLevel) {
  AudioRig rig(false);
  rig.input = 0.0f;
  rig.startAudio();
  ASSERT_TRUE(rig.waitFor(4 * size_t(kBlock)));
  ASSERT_TRUE(testsupport::eventually([&] { return rig.device->restedBlocks() > 0; }, std::chrono::seconds(20),
                                      std::chrono::milliseconds(5)));
  ep::StimuliGain gain;
  gain.set_index(2);
  gain.set_gain(-6.0);
  ep::Void v;
  ASSERT_TRUE(rig.stub->SetStimuliGain(AudioRig::context().get(), gain, &v).ok());
  ASSERT_TRUE(rig.prepareStimulus(ep::LOG_SWEEP_STIMULUS, 0, {0, 2}).ok());

  const size_t before = rig.recorded.load();
  auto ctx = AudioRig::context();
  const auto called = Clock::now();
  auto reader = rig.stub->StartStimuli(ctx.get(), ep::StimuliStart());
  std::vector<float> progress;
  std::vector<Clock::time_point> at;
  ep::Progress p;
  while (reader->Read(&p)) {
    progress.push_back(p.progress());
    at.push_back(Clock::now());
  }
  const auto status = reader->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  const size_t after = rig.recorded.load();
  ASSERT_GE(progress.size(), 10u);
  EXPECT_LT(at[0] - called, std::chrono::seconds(2));
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i], progress[i - 1]) << i;
    if (i + 1 < progress.size()) {
      EXPECT_LT(progress[i], 1.0f) << i;
    }
  }
  // On the client's side a late message shortens one gap and lengthens another: the mean holds.
  EXPECT_GE((at.back() - at.front()) / (progress.size() - 1), std::chrono::milliseconds(400));
  EXPECT_GE(progress.back(), 1.0f);

  const auto sweep = referenceSweep();
  const size_t sweepStart = firstNonZero(sweep, 0, sweep.size());
  const size_t start0 = firstNonZero(rig.recording[0], before, after);
  const size_t start2 = firstNonZero(rig.recording[2], before, after);
  ASSERT_LT(start0, after);
  ASSERT_EQ(start2 - start0, size_t(5 * kRate + kRate / 2));
  ASSERT_LE(start2 + sweep.size() - sweepStart, after);
  const float level = std::pow(10.0f, -6.0f / 20.0f);
  float worst0 = 0.0f, worst2 = 0.0f, leak = 0.0f;
  for (size_t k = 0; k + sweepStart < sweep.size(); ++k) {
    const float reference = sweep[sweepStart + k];
    worst0 = std::max(worst0, std::fabs(rig.recording[0][start0 + k] - reference));
    worst2 = std::max(worst2, std::fabs(rig.recording[2][start2 + k] - reference * level));
  }
  for (size_t i = before; i < after; ++i) leak = std::max(leak, std::fabs(rig.recording[1][i]));
  EXPECT_LT(worst0, 1e-5f);
  EXPECT_LT(worst2, 1e-5f);
  EXPECT_LE(leak, kSilence);
  // Speaker 0 is silent while speaker 2 plays.
  EXPECT_EQ(firstNonZero(rig.recording[0], start0 + sweep.size(), start2 + sweep.size() - sweepStart),
            start2 + sweep.size() - sweepStart);
}

// Cancelling a level calibration answers CANCELLED "cancelled" and hands the speakers back to the
// filter path: the noise played on speaker 1 only, and afterwards the input comes through again.
// Nominal RMS of the pink noise: white noise 0.1 cos(phase), the phase uniform over (0, pi)
// (variance 0.1^2 / 2), through 0.1848 + sum g_k / (1 - p_k z^-1), whose impulse response has the
// energy d^2 + 2 d sum g_k + sum_jk g_j g_k / (1 - p_j p_k).
double pinkNoiseRms() {
  const double g[3] = {0.099046, 0.2965164, 1.0526913}, p[3] = {0.99765, 0.963, 0.57}, d = 0.1848;
  double energy = d * d;
  for (int j = 0; j < 3; ++j) {
    energy += 2.0 * d * g[j];
    for (int k = 0; k < 3; ++k) energy += g[j] * g[k] / (1.0 - p[j] * p[k]);
  }
  return 0.1 / std::sqrt(2.0) * std::sqrt(energy);
}

TEST(EndpointDeviceStimuli, CancelledCalibrationReturnsToCorrectedAudio) {
  AudioRig rig(false);
  rig.startAudio();
  ASSERT_TRUE(rig.waitFor(size_t(kRate)));
  rig.device->onSetStimuliGain(1, -6.0f);
  ASSERT_TRUE(rig.prepareStimulus(ep::PINK_NOISE_STIMULUS, 0, {1}).ok());
  const size_t before = rig.recorded.load();
  auto ctx = AudioRig::context();
  auto reader = rig.stub->StartStimuli(ctx.get(), ep::StimuliStart());
  ep::Progress p;
  ASSERT_TRUE(reader->Read(&p));
  ASSERT_TRUE(reader->Read(&p));
  const size_t playing = rig.recorded.load();
  // A second more of noise, so that its level can be measured.
  ASSERT_TRUE(rig.waitFor(playing + size_t(kRate)));
  ctx->TryCancel();
  while (reader->Read(&p)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), Code::CANCELLED);
  const auto answer = rig.device->answer();
  EXPECT_EQ(answer.error_code(), Code::CANCELLED);
  EXPECT_EQ(answer.error_message(), "cancelled");
  const size_t stopped = rig.recorded.load();
  ASSERT_TRUE(rig.waitFor(stopped + 3 * size_t(kRate)));
  rig.stopAudio();

  // Before: the input; during: noise on speaker 1 while speaker 0 is silent; after: the input.
  EXPECT_TRUE(correctedFrom(rig, before - kBlock, before));
  int noiseBlocks = 0;
  for (size_t at = before; at + kBlock <= stopped; at += kBlock) {
    float speaker0 = 0.0f, speaker1 = 0.0f;
    for (size_t i = at; i < at + kBlock; ++i) {
      speaker0 = std::max(speaker0, std::fabs(rig.recording[0][i]));
      speaker1 = std::max(speaker1, std::fabs(rig.recording[1][i] - kInput));
    }
    if (speaker0 <= kSilence && speaker1 > 0.01f) ++noiseBlocks;
  }
  EXPECT_GE(noiseBlocks, 1);
  // The noise at its nominal level less the speaker's 6 dB, where the stimuli lane alone plays
  // (speaker 0 silent). Its power sits mostly below 20 Hz, so a stretch of one or two seconds holds
  // few independent slow swings and its level strays from the long-term one by up to about 0.35 dB
  // (this sequence, from its start, for any length from 0.4 to 20 s): hence 0.5 dB, not 0.1.
  size_t noiseFrom = before, noiseTo = before;
  for (size_t at = before; at < stopped;) {
    size_t end = at;
    while (end < stopped && std::fabs(rig.recording[0][end]) <= kSilence) ++end;
    if (end - at > noiseTo - noiseFrom) noiseFrom = at, noiseTo = end;
    at = end + 1;
  }
  ASSERT_GE(noiseTo - noiseFrom, size_t(kRate / 2));
  double power = 0.0;
  for (size_t i = noiseFrom; i < noiseTo; ++i) power += double(rig.recording[1][i]) * rig.recording[1][i];
  const double noiseDb = 10.0 * std::log10(power / double(noiseTo - noiseFrom));
  EXPECT_NEAR(noiseDb, 20.0 * std::log10(pinkNoiseRms()) - 6.0, 0.5) << (noiseTo - noiseFrom) << " samples";
  EXPECT_LE(playing, stopped);
  // The stop ran before the answer: at most the one-block fade back and the reframer's delay
  // separate the answer from the corrected audio.
  EXPECT_LE(settled(rig, playing, stopped + 2 * size_t(kRate)), stopped + 2 * kBlock);
}

// Starts the device cannot play are refused before anything changes: no audio running, no
// runtime, or nothing prepared.
TEST(EndpointDeviceStimuli, RefusedStartsPlayNothing) {
  struct Case {
    bool runtime;
    bool audio;
    bool prepare;
    Code code;
    const char* message;
  } cases[] = {
      {true, false, true, Code::FAILED_PRECONDITION, ""},
      {false, false, true, Code::UNKNOWN, "Runtime not initialized"},
      {true, true, false, Code::FAILED_PRECONDITION, "No stimulus prepared"},
  };
  for (const auto& c : cases) {
    AudioRig rig(false, c.runtime);
    if (c.audio) {
      rig.startAudio();
      ASSERT_TRUE(rig.waitFor(4 * size_t(kBlock)));
    }
    if (c.prepare) {
      ASSERT_TRUE(rig.prepareStimulus(ep::LOG_SWEEP_STIMULUS, 0, {}).ok());
    }
    auto ctx = AudioRig::context();
    auto reader = rig.stub->StartStimuli(ctx.get(), ep::StimuliStart());
    ep::Progress p;
    EXPECT_FALSE(reader->Read(&p));
    const auto status = reader->Finish();
    EXPECT_EQ(status.error_code(), c.code) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
    if (c.audio) {
      const size_t at = rig.recorded.load();
      ASSERT_TRUE(rig.waitFor(at + 8 * size_t(kBlock)));
      EXPECT_TRUE(correctedFrom(rig, at, at + 8 * size_t(kBlock)));
    }
  }
}

TEST(EndpointDeviceStimuli, StimuliGainsAreRuntimeAttenuations) {
  AudioRig rig(false);
  rig.device->onSetStimuliGain(2, -6.0f);
  EXPECT_NEAR(rig.device->onGetStimuliGain(2), -6.0f, 1e-5);
  try {
    rig.device->onSetStimuliGain(2, 3.0f);  // an attenuation of -3 dB
    ADD_FAILURE() << "a gain above 0 dB was accepted";
  } catch (const grpc::Status& s) {
    EXPECT_EQ(s.error_code(), Code::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), "zhdsp_stimuli_set_channel_atten returned 3");
  }
  EXPECT_NEAR(rig.device->onGetStimuliGain(2), -6.0f, 1e-5);

  AudioRig idle(false, false);
  EXPECT_THROW(idle.device->onSetStimuliGain(0, -1.0f), std::runtime_error);
  EXPECT_THROW(idle.device->onGetStimuliGain(0), std::runtime_error);
  EXPECT_THROW(idle.device->onMeasurementModeEntered(), std::runtime_error);
}

// Measurement mode mutes what comes in and keeps the parameter; leaving it restores the input.
TEST(EndpointDeviceStimuli, MeasurementModeMutesTheInput) {
  AudioRig rig(false);
  rig.startAudio();
  ASSERT_TRUE(rig.waitFor(size_t(kRate)));
  rig.device->onMeasurementModeEntered();
  EXPECT_TRUE(rig.model.measurementMode.get());
  size_t at = rig.recorded.load();
  ASSERT_TRUE(rig.waitFor(at + size_t(kRate)));
  float loudest = 0.0f;
  for (size_t i = at + size_t(kRate) / 2; i < at + size_t(kRate); ++i)
    loudest = std::max(loudest, std::fabs(rig.recording[0][i]));
  EXPECT_LE(loudest, kSilence);
  rig.device->onMeasurementModeExited();
  EXPECT_FALSE(rig.model.measurementMode.get());
  at = rig.recorded.load();
  ASSERT_TRUE(rig.waitFor(at + 2 * size_t(kRate)));
  EXPECT_LT(settled(rig, at, at + 2 * size_t(kRate)), at + size_t(kRate));
}

// ---- Streaming ----

float streamed(int block, int channel, int frame) {
  return float(block * kBlock + frame) * 1e-5f + float(channel) * 0.1f;
}

ep::AudioBuffers streamBlock(int block) {
  ep::AudioBuffers m;
  for (int c = 0; c < kSpeakers; ++c) {
    auto* b = m.add_buffers();
    for (int i = 0; i < kBlock; ++i) b->add_samples(streamed(block, c, i));
  }
  return m;
}

// Recorded blocks that are streamed blocks: for each, the block number it carries exactly.
std::vector<int> streamedBlocks(const AudioRig& rig, size_t from, size_t to) {
  std::vector<int> found;
  for (size_t at = from; at + kBlock <= to; at += kBlock) {
    const int b = int(std::lround((rig.recording[0][at] - streamed(0, 0, 0)) / (kBlock * 1e-5f)));
    if (rig.recording[0][at] == kInput || b < 0 || b > 1000) continue;
    bool exact = true;
    for (int c = 0; c < kSpeakers && exact; ++c)
      for (int i = 0; i < kBlock && exact; ++i) exact = rig.recording[c][at + size_t(i)] == streamed(b, c, i);
    if (exact) found.push_back(b);
  }
  return found;
}

// Streamed blocks leave the speakers exactly as sent, in order and none lost; closing the sending
// side answers OK and the filter path plays again.
TEST(EndpointDeviceStreaming, StreamedBlocksReachTheSpeakersUnchanged) {
  AudioRig rig(true);
  rig.startAudio();
  ASSERT_TRUE(rig.waitFor(size_t(kBlock) * 8));
  constexpr int kBlocks = 40;
  const size_t before = rig.recorded.load();
  auto ctx = AudioRig::context();
  auto stream = rig.stub->StartStreaming(ctx.get());
  ep::AudioBuffers asked;
  for (int b = 0; b < kBlocks; ++b) {
    ASSERT_TRUE(stream->Read(&asked)) << b;
    EXPECT_EQ(asked.buffers_size(), 0);
    ASSERT_TRUE(stream->Write(streamBlock(b))) << b;
  }
  // The stop drops what is still queued: wait until the last block has played.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    const auto found = streamedBlocks(rig, before, rig.recorded.load());
    if (!found.empty() && found.back() == kBlocks - 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stream->WritesDone();
  while (stream->Read(&asked)) {
  }
  const auto status = stream->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  const size_t ended = rig.recorded.load();
  ASSERT_TRUE(rig.waitFor(ended + size_t(kRate) * 2));
  rig.stopAudio();

  std::vector<int> expected(kBlocks);
  for (int b = 0; b < kBlocks; ++b) expected[size_t(b)] = b;
  EXPECT_EQ(streamedBlocks(rig, before, ended), expected);
  EXPECT_LT(settled(rig, ended, ended + 2 * size_t(kRate)), ended + size_t(kRate));
}

// A client that cancels mid-stream leaves the device playing its filter path again.
TEST(EndpointDeviceStreaming, CancelledStreamReturnsToCorrectedAudio) {
  AudioRig rig(true);
  rig.startAudio();
  auto ctx = AudioRig::context();
  auto stream = rig.stub->StartStreaming(ctx.get());
  ep::AudioBuffers asked;
  for (int b = 0; b < 10; ++b) {
    ASSERT_TRUE(stream->Read(&asked));
    ASSERT_TRUE(stream->Write(streamBlock(b)));
  }
  ctx->TryCancel();
  while (stream->Read(&asked)) {
  }
  EXPECT_EQ(stream->Finish().error_code(), Code::CANCELLED);
  rig.device->answer();
  const size_t ended = rig.recorded.load();
  ASSERT_TRUE(rig.waitFor(ended + size_t(kRate) * 2));
  rig.stopAudio();
  EXPECT_LT(settled(rig, ended, ended + 2 * size_t(kRate)), ended + size_t(kRate) / 4);
}

}  // namespace
