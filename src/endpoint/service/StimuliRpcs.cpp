// The measurement stimuli: PrepareStimuli keeps what to play, StartStimuli plays it and streams
// its progress, StartRecordingStimuli does the same while streaming the capture backend's signal.
// The stimuli task drives the device's stimulus hooks; the calls join their tasks before they
// answer.

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CallHook.h"
#include "StimuliSession.h"
#include "StreamTasks.h"
#include "core/ScopeGuard.h"
#include "endpoint/service/BaseRpcHandler.h"
#include "log/RateLimit.h"
#include "log/log.h"
#include "zrpc/ClientContext.h"

namespace ep = zio::endpoint;

namespace {

constexpr auto kPollPeriod = std::chrono::milliseconds(20);
constexpr int kReportPeriodMs = 500;
constexpr int kRecordingReportPeriodMs = 100;
constexpr auto kRecordingStartTimeout = std::chrono::seconds(1);
constexpr auto kRecordingTail = std::chrono::milliseconds(500);

// The measurement sweep (log sweep, variant other than 1) plays a sequence over the listed
// speakers; anything else is a level calibration on the first listed speaker.
bool isLevelCalibration(const ep::Stimulus& stimulus) {
  return stimulus.type() != ep::LOG_SWEEP_STIMULUS || stimulus.variant() == 1;
}

// The stimuli task: starts the stimulus, then polls its progress every 20 ms and reports it at
// the period (the first report at once) until progress() says it is done. Once the start
// succeeded, the stimulus is stopped exactly once however the task ends.
std::future<void> makeStimuliFuture(grpc::ServerContext* context, BaseRpcHandler* service, ep::StimuliPrepare prepared,
                                    std::function<bool(float)> progress, int periodMs) {
  return std::async(std::launch::async,
                    [context, service, prepared = std::move(prepared), progress = std::move(progress), periodMs] {
                      const std::vector<int> speakers(prepared.speaker_idxs().begin(), prepared.speaker_idxs().end());
                      service->onStartStimuli(prepared.stimulus().type(), prepared.stimulus().variant(), speakers);
                      const auto stop = util::onScopeExit([service] { service->onStopStimuli(); });
                      auto nextReport = std::chrono::steady_clock::now();
                      for (;;) {
                        if (context->IsCancelled()) throw GrpcCancelled();
                        const auto now = std::chrono::steady_clock::now();
                        if (now >= nextReport) {
                          if (progress(service->onStimuliProgress())) return;
                          nextReport = now + std::chrono::milliseconds(periodMs);
                        }
                        std::this_thread::sleep_for(kPollPeriod);
                      }
                    });
}

grpc::Status noStimulusPrepared() {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "No stimulus prepared");
}

// A write fails once the call has ended; a client that cancelled is told so, not of the write.
// gRPC may mark the call cancelled a moment after the write saw it end.
bool endedByCancel(grpc::ServerContext* context) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!context->IsCancelled()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A capture backend that failed cancelled the call, which is what the stimuli task then saw:
// the backend's failure is the cause. Anything else the capture task ended with is not.
void rethrowBackendFailure(std::future<void>& capture) {
  try {
    capture.get();
  } catch (const zrpc::ClientException&) {
    throw;
  } catch (...) {
  }
}

}  // namespace

// A prepare replaces what was prepared, also when it is refused: a start after a refused prepare
// must not play the stimulus before it, which the client has moved on from.
grpc::Status BaseRpcHandler::PrepareStimuli(grpc::ServerContext*, const ep::StimuliPrepare* request, ep::Void*) {
  ZLOG_DEBUG("%s", "");
  const grpc::Status status = checkStimulus(*request);
  if (status.ok()) {
    m_stimuli->prepare(*request);
    ZLOGS_TRACE(request->ShortDebugString());
  } else {
    m_stimuli->prepare(std::nullopt);
  }
  return status;
}

grpc::Status BaseRpcHandler::checkStimulus(const ep::StimuliPrepare& request) const {
  // The runtime would play whatever speaker it is handed, and a level calibration reads the
  // first one: what cannot be played is refused.
  const int speakers = static_cast<int>(serverInfo().getSpeakerInfos().size());
  for (const int speaker : request.speaker_idxs()) {
    if (speaker < 0 || speaker >= speakers) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "Speaker index " + std::to_string(speaker) + " is out of bounds.");
    }
  }
  // A sequence visits each speaker once, and the first one again at most.
  if (request.speaker_idxs_size() > speakers + 1) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Too many speakers for one stimuli sequence.");
  }
  if (isLevelCalibration(request.stimulus()) && request.speaker_idxs_size() == 0) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Level calibration needs a speaker.");
  }
  return grpc::Status::OK;
}

grpc::Status BaseRpcHandler::StartStimuli(grpc::ServerContext* context, const ep::StimuliStart*,
                                          grpc::ServerWriter<ep::Progress>* writer) {
  ZLOG_DEBUG("%s", "");
  // A level calibration plays until its client cancels it: each start may be held open.
  const auto place = m_stimuli->takeStartPlace();
  if (!place) {
    zolva::log::logRemoteRefusal(__func__, "StartStimuli places", "Stimuli start refused: too many in progress");
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many stimuli in progress");
  }
  ep::StimuliPrepare prepared;
  if (!m_stimuli->prepared(prepared)) return noStimulusPrepared();
  auto report = [context, writer](float p) {
    ep::Progress message;
    message.set_progress(p);
    if (!writer->Write(message)) {
      if (endedByCancel(context)) throw GrpcCancelled();
      throw std::runtime_error("Failed to write to writer");
    }
    return p >= 1.0f;
  };
  try {
    makeStimuliFuture(context, this, std::move(prepared), report, kReportPeriodMs).get();
    return grpc::Status::OK;
  } catch (...) {
    return endpoint_detail::statusOfFailure(__func__, endpoint_detail::answerAll(grpc::StatusCode::UNKNOWN));
  }
}

grpc::Status BaseRpcHandler::StartRecordingStimuli(grpc::ServerContext* context, const ep::StimuliStart*,
                                                   grpc::ServerWriter<ep::AudioBuffers>* writer) {
  ZLOG_DEBUG("%s", "");
  if (!hasCaptureBackend()) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unimplemented");
  const auto recording = m_stimuli->tryBeginRecording();
  if (!recording.owns_lock()) {
    zolva::log::logLimited(zolva::log::remoteRequestLimit(), zolva::log::ERROR, __func__, "StartRecordingStimuli taken",
                           "Measurement is occupied by another caller!");
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Measurement session active!");
  }
  const ep::StreamingInfo streaming = serverInfo().getStreamingInfo();
  if (!streaming.supports_recording()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "No microphone attached");
  }
  ep::StimuliPrepare prepared;
  if (!m_stimuli->prepared(prepared)) return noStimulusPrepared();

  std::mutex startedMutex;
  std::condition_variable startedCv;
  bool started = false;
  std::atomic<bool> stop{false};
  std::future<void> capture;
  // Every exit after the capture started stops it and waits for it.
  const auto stopCapture = util::onScopeExit([&] {
    stop = true;
    if (capture.valid()) capture.wait();
  });
  try {
    const int frames = streaming.buffer_size();
    ep::AudioBuffers out;
    ep::AudioBuffer* buffer = out.add_buffers();
    buffer->set_index(0);
    buffer->mutable_samples()->Resize(frames > 0 ? frames : 0, 0.0f);
    uint64_t counter = 0;
    capture = endpoint_detail::makeCaptureFuture(
        context, &stop, serverInfo().getUrlFromBackend("capture"), 1, frames, static_cast<int>(streaming.samplerate()),
        [&startedMutex, &startedCv, &started, writer, out, counter](const float* samples, int count) mutable {
          if (counter == 0) {
            std::lock_guard<std::mutex> guard(startedMutex);
            started = true;
            startedCv.notify_all();
          }
          std::copy(samples, samples + count, out.mutable_buffers(0)->mutable_samples()->mutable_data());
          out.set_index(counter++);
          if (!writer->Write(out)) throw std::runtime_error("Failed to write to stream");
        });

    // A capture that fails before its first block answers with its own failure, not the time-out.
    const auto deadline = std::chrono::steady_clock::now() + kRecordingStartTimeout;
    {
      std::unique_lock<std::mutex> lock(startedMutex);
      while (!started && std::chrono::steady_clock::now() < deadline) {
        startedCv.wait_for(lock, std::chrono::milliseconds(10));
        if (!started && capture.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          lock.unlock();
          capture.get();
          lock.lock();
          break;
        }
      }
      if (!started) throw std::runtime_error("Record streaming timeout before starting stimuli");
    }

    auto stimuli = makeStimuliFuture(
        context, this, std::move(prepared), [](float p) { return p >= 1.0f; }, kRecordingReportPeriodMs);
    try {
      stimuli.get();
    } catch (...) {
      stop = true;
      rethrowBackendFailure(capture);
      throw;
    }
    // The tail of the recording still streams.
    std::this_thread::sleep_for(kRecordingTail);
    stop = true;
    capture.get();
    return grpc::Status::OK;
  } catch (...) {
    return endpoint_detail::statusOfFailure(__func__, endpoint_detail::kTranslated);
  }
}
