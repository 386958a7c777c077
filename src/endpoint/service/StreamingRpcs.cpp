// StartStreaming: raw audio between the client and the device's backends over one bidirectional
// stream. The capture task (shared with the recording of stimuli) fetches blocks from the capture
// backend and writes them to the client; the playback task reads the client's blocks and hands
// them to the playback backend. Each task talks to its backend through a client of its own.

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "IdleDeadline.h"
#include "StreamTasks.h"
#include "core/ScopeGuard.h"
#include "endpoint/service/BaseRpcHandler.h"
#include "endpoint/service/StatusPolicy.h"
#include "endpoint/backend/backend_jobs.h"
#include "log/RateLimit.h"
#include "log/log.h"
#include "zrpc/ClientContext.h"

namespace ep = zio::endpoint;

namespace endpoint_detail {

std::future<void> makeCaptureFuture(grpc::ServerContext* context, std::atomic<bool>* stop, const std::string& url,
                                    int channels, int frames, int rate,
                                    std::function<void(const float* samples, int count)> onBlock) {
  return std::async(std::launch::async, [context, stop, url, channels, frames, rate, onBlock = std::move(onBlock)] {
    try {
      const capture_info_msg info{channels, frames, rate};
      endpoint::runCaptureJob(
          url, info,
          [&] {
            if (stop && stop->load()) return true;
            if (context->IsCancelled()) throw GrpcCancelled();
            return false;
          },
          onBlock);
    } catch (...) {
      cancelCall(context);
      throw;
    }
  });
}

}  // namespace endpoint_detail

namespace {

using endpoint_detail::cancelCall;
using endpoint_detail::IdleDeadline;
using Stream = grpc::ServerReaderWriter<ep::AudioBuffers, ep::AudioBuffers>;

// Runs a blocking read or write of the stream as a wait for the client; throws when the stream's
// idle deadline has ended it.
template <typename Wait>
bool waitFor(IdleDeadline& idle, Wait wait) {
  if (!idle.beginWait()) throw std::runtime_error("Stream idle for too long");
  const bool moved = wait();
  if (!idle.endWait(moved)) throw std::runtime_error("Stream idle for too long");
  return moved;
}

// The playback task. A backend that refuses the start ends it at once with that failure (no stop,
// the call goes on); any later failure is logged, cancels the call and ends the task normally
// once the backend has been stopped.
std::future<void> makePlaybackFuture(grpc::ServerContext* context, Stream* stream, IdleDeadline* idle,
                                     const std::string& url, int rate, int frames, int channels, bool capturePresent) {
  return std::async(std::launch::async, [=] {
    bool started = false;
    ep::AudioBuffers received;
    const ep::AudioBuffers request;
    try {
      endpoint::runPlaybackJob(url, {channels, frames, rate}, [&](std::vector<endpoint::PlaybackChannel>& block) {
        started = true;
        // Without a capture backend the captured blocks cannot pace the client: an empty message
        // asks it for the next block. Whether it arrives shows in the read.
        if (!capturePresent) waitFor(*idle, [&] { return stream->Write(request); });
        if (!waitFor(*idle, [&] { return stream->Read(&received); })) {
          // A client that closed its sending side ended the stream, and what is queued still
          // plays; a cancelled call ends at once.
          if (context->IsCancelled()) throw GrpcCancelled();
          return false;
        }
        // By position; a missing or short buffer plays silence for what it lacks.
        for (const ep::AudioBuffer& buffer : received.buffers()) {
          block.push_back({buffer.samples().data(), static_cast<size_t>(buffer.samples_size())});
        }
        return true;
      });
    } catch (const std::exception& e) {
      if (!started) throw;
      ZLOG_WARNING("%s", e.what());
      cancelCall(context);
    }
  });
}

// Waits for a task whose failure does not decide the answer.
void join(std::future<void>& task) {
  if (!task.valid()) return;
  try {
    task.get();
  } catch (...) {
  }
}

}  // namespace

grpc::Status BaseRpcHandler::StartStreaming(grpc::ServerContext* context, Stream* stream) {
  ZLOG_DEBUG("%s", "");
  const bool capture = hasCaptureBackend();
  const bool playback = hasPlaybackBackend();
  if (!capture && !playback) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unimplemented");
  // The device has one playback path, and a stream holds one of the server's threads for as long
  // as its client keeps it open: one stream at a time.
  std::unique_lock<std::mutex> place(m_streamingMutex, std::try_to_lock);
  if (!place.owns_lock()) {
    zolva::log::logRemoteRefusal(__func__, "StartStreaming taken", "Stream refused: another one is in progress");
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Another stream is in progress");
  }

  // A client that neither sends nor takes anything for the timeout (one that stopped reading, or
  // went away without closing) gives up the one place; a stream that moves runs as long as it moves.
  const auto idleTimeout = std::chrono::milliseconds(m_streamingIdleTimeout.load());
  IdleDeadline idle(
      [context, idleTimeout] {
        ZLOGS_WARNING("Stream ended: nothing moved for " << idleTimeout.count() << " ms");
        context->TryCancel();
      },
      idleTimeout, std::chrono::milliseconds::max());
  std::future<void> captureTask;
  std::future<void> playbackTask;
  // Set when the call ends on its own (a playback backend that refused to start): the capture
  // task, which otherwise runs until the call is cancelled, then ends too.
  std::atomic<bool> stop{false};
  // However the call ends, both tasks have ended before the stream goes away.
  const auto joinTasks = util::onScopeExit([&] {
    stop = true;
    join(captureTask);
    join(playbackTask);
  });
  try {
    const ep::StreamingInfo streaming = serverInfo().getStreamingInfo();
    const int rate = static_cast<int>(streaming.samplerate());
    const int frames = streaming.buffer_size();
    if (capture) {
      if (getNumberOfConnectedMics() == 0) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "No microphone attached");
      }
      ep::AudioBuffers out;
      ep::AudioBuffer* buffer = out.add_buffers();
      buffer->set_index(0);
      buffer->mutable_samples()->Resize(frames > 0 ? frames : 0, 0.0f);
      uint64_t counter = 0;
      captureTask = endpoint_detail::makeCaptureFuture(
          context, &stop, serverInfo().getUrlFromBackend("capture"), 1, frames, rate,
          [stream, &idle, out, counter](const float* samples, int count) mutable {
            float* target = out.mutable_buffers(0)->mutable_samples()->mutable_data();
            std::copy(samples, samples + count, target);
            out.set_index(counter++);
            if (!waitFor(idle, [&] { return stream->Write(out); }))
              throw std::runtime_error("Failed to write to stream");
          });
    }
    if (playback) {
      const int channels = serverInfo().getDeviceInfo().num_speakers();
      playbackTask =
          makePlaybackFuture(context, stream, &idle, serverInfo().getPlaybackUrl(), rate, frames, channels, capture);
    }
    // Only a playback backend that refused to start decides the answer: the call then ends
    // with the backend's status instead of a silent success.
    if (playbackTask.valid()) {
      try {
        playbackTask.get();
      } catch (...) {
        stop = true;
        join(captureTask);
        throw;
      }
    }
    if (captureTask.valid()) join(captureTask);
    return grpc::Status::OK;
  } catch (...) {
    return endpoint_detail::statusOfFailure(__func__, endpoint_detail::kTranslated);
  }
}
