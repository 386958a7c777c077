#include "endpoint/backend/backend_jobs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>

#include "log/log.h"
#include "zrpc/ClientContext.h"

namespace endpoint {

using zrpc::ClientContext;

namespace {

// Calls the stop procedure when the job leaves its loop, by return or by exception.
class BackendStopper {
 public:
  BackendStopper(ClientContext& client, const char* stopName) : m_client(client), m_stopName(stopName) {}
  ~BackendStopper() {
    if (m_dismissed) return;
    try {
      m_client.call_rpc(m_stopName);
    } catch (const std::exception& e) {
      ZLOGS_DEBUG(m_stopName << " failed: " << e.what());
    } catch (...) {
      ZLOGS_DEBUG(m_stopName << " failed");
    }
  }
  BackendStopper(const BackendStopper&) = delete;
  BackendStopper& operator=(const BackendStopper&) = delete;
  // The backend has been ended otherwise.
  void dismiss() { m_dismissed = true; }

 private:
  ClientContext& m_client;
  const char* m_stopName;
  bool m_dismissed = false;
};

// A zeroed block with the alignment of any structure.
std::unique_ptr<uint32_t[]> makeBlock(size_t bytes) {
  return std::unique_ptr<uint32_t[]>(new uint32_t[(bytes + 3) / 4]());
}

}  // namespace

size_t backend_block_bytes(int channels, int frames) {
  if (channels < 1 || frames < 1) {
    throw std::invalid_argument("Invalid block shape: " + std::to_string(channels) + " channels x " +
                                std::to_string(frames) + " frames");
  }
  const uint64_t samples = static_cast<uint64_t>(channels) * static_cast<uint64_t>(frames);
  if (samples > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) / sizeof(float)) {
    throw std::invalid_argument("Block of " + std::to_string(samples) + " samples too large");
  }
  return sizeof(int32_t) + static_cast<size_t>(samples) * sizeof(float);
}

void runCaptureJob(const std::string& url, const capture_info_msg& info, const std::function<bool()>& shouldStop,
                   const std::function<void(const float*, int)>& consumer, int receiveTimeoutMs) {
  const size_t bytes = backend_block_bytes(info.channels, info.frames);
  const int capacity = info.channels * info.frames;

  // The client takes replies up to one block and no larger.
  ClientContext client(url, receiveTimeoutMs, bytes);
  client.call_rpc(backend_capture_start, info);
  BackendStopper stopper(client, backend_capture_stop);

  auto storage = makeBlock(bytes);
  auto* block = reinterpret_cast<capture_data_msg*>(storage.get());
  while (!shouldStop()) {
    client.call_rpc(backend_capture_data_get, block, bytes);
    // The count comes from the backend; the consumer never sees more than the block holds.
    consumer(block->samples, std::clamp(block->count, 0, capacity));
  }
}

void runPlaybackJob(const std::string& url, const playback_info_msg& info,
                    const std::function<bool(std::vector<PlaybackChannel>&)>& nextBlock, int receiveTimeoutMs) {
  const size_t bytes = backend_block_bytes(info.channels, info.frames);
  const size_t frames = static_cast<size_t>(info.frames);

  ClientContext client(url, receiveTimeoutMs);
  client.call_rpc(backend_playback_start, info);
  BackendStopper stopper(client, backend_playback_stop);

  auto storage = makeBlock(bytes);
  auto* block = reinterpret_cast<playback_data_msg*>(storage.get());
  block->frames = info.frames;
  std::vector<PlaybackChannel> channels;
  for (;;) {
    channels.clear();
    if (!nextBlock(channels)) break;
    for (size_t c = 0; c < static_cast<size_t>(info.channels); ++c) {
      float* target = block->samples + c * frames;
      size_t copied = 0;
      if (c < channels.size() && channels[c].samples != nullptr) {
        copied = std::min(frames, channels[c].count);
        std::memcpy(target, channels[c].samples, copied * sizeof(float));
      }
      std::fill(target + copied, target + frames, 0.0f);
    }
    client.call_rpc(backend_playback_data_set, *block, bytes);
  }
  // The source ended cleanly: what the backend still queues is part of the stream and is played
  // before the end. A failure above leaves through the stopper, which drops it.
  try {
    client.call_rpc(backend_playback_drain);
    stopper.dismiss();
  } catch (const std::exception& e) {
    ZLOGS_DEBUG(backend_playback_drain << " failed: " << e.what());
  }
}

}  // namespace endpoint
