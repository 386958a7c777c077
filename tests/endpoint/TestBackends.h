#pragma once
// Audio backends that the application does not have, served over the local RPC the way a
// backend outside this system would serve them: a capture backend that answers each data request
// with a numbered block, and a playback backend that keeps every block it is given.

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "endpoint/backend/backend_jobs.h"
#include "endpoint/backend/backend_messages.h"
#include "zrpc/Server.h"
#include "zrpc/server_core.h"

namespace endpointtest {

// A URL that no other backend of this process uses.
inline std::string uniqueBackendUrl(const char* kind) {
  static std::atomic<int> counter{0};
  return std::string("inproc://") + kind + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Block n holds the samples n + i / 1000 (i = 0 .. frames - 1), so the client can tell blocks
// and positions apart. A data request takes `period` (the pace of real audio, or a stall).
class CaptureBackend {
 public:
  explicit CaptureBackend(std::chrono::milliseconds period = std::chrono::milliseconds(0), int32_t startStatus = 0)
      : url(uniqueBackendUrl("capture")), m_period(period), m_startStatus(startStatus) {
    if (zrpc_server_create(&m_server, url.c_str()) != 0) throw std::runtime_error("capture backend");
    zrpc_server_set_rpc_handler(m_server, backend_capture_start, "capture_info_msg", &CaptureBackend::start, this);
    zrpc_server_set_rpc_handler_no_param(m_server, backend_capture_data_get, &CaptureBackend::data, this);
    zrpc_server_set_rpc_handler_no_param(m_server, backend_capture_stop, &CaptureBackend::stop, this);
    if (zrpc_server_start_server(m_server) != 0) throw std::runtime_error("capture backend start");
  }
  ~CaptureBackend() { zrpc_server_close(m_server); }
  CaptureBackend(const CaptureBackend&) = delete;
  CaptureBackend& operator=(const CaptureBackend&) = delete;

  static float sample(uint64_t block, int i) { return float(block) + float(i) / 1000.0f; }

  const std::string url;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> frames{0};
  std::atomic<int> channels{0};

 private:
  static void start(void* self, const void* argument, size_t length, zrpc_reply* reply) {
    auto* b = static_cast<CaptureBackend*>(self);
    capture_info_msg info{};
    if (length == sizeof(info)) std::memcpy(&info, argument, length);
    b->frames = info.frames;
    b->channels = info.channels;
    ++b->starts;
    b->m_next = 0;
    zrpc_server_set_status_msg(reply, b->m_startStatus, b->m_startStatus ? "no capture device" : nullptr);
  }
  static void data(void* self, zrpc_reply* reply) {
    auto* b = static_cast<CaptureBackend*>(self);
    if (b->m_period.count() > 0) std::this_thread::sleep_for(b->m_period);
    const int32_t count = b->frames * b->channels;
    std::vector<uint32_t> block(1 + size_t(count));
    std::memcpy(&block[0], &count, 4);
    const uint64_t n = b->m_next++;
    for (int i = 0; i < count; ++i) {
      const float v = sample(n, i);
      std::memcpy(&block[1 + size_t(i)], &v, 4);
    }
    zrpc_server_set_status_msg(reply, 0, nullptr);
    zrpc_server_append_data(reply, "capture_data_msg", block.data(), block.size() * 4);
  }
  static void stop(void* self, zrpc_reply* reply) {
    ++static_cast<CaptureBackend*>(self)->stops;
    zrpc_server_set_status_msg(reply, 0, nullptr);
  }

  zrpc_server* m_server = nullptr;
  std::chrono::milliseconds m_period;
  int32_t m_startStatus;
  std::atomic<uint64_t> m_next{0};
};

// Keeps each block (channels x frames, planar); can refuse the start or every block.
class PlaybackBackend {
 public:
  explicit PlaybackBackend(int startStatus = 0) : url(uniqueBackendUrl("playback")), server(url) {
    server.setHandlerWithArg<playback_info_msg>(backend_playback_start,
                                                [this, startStatus](const playback_info_msg& i) {
                                                  ++starts;
                                                  if (startStatus != 0)
                                                    throw zrpc::ServerException(startStatus, "playback refused");
                                                  channels = i.channels;
                                                  frames = i.frames;
                                                  rate = i.sample_rate;
                                                });
    server.setHandlerWithArg<playback_data_msg>(
        backend_playback_data_set,
        [this](const playback_data_msg& block) {
          if (refuseData) throw zrpc::ServerException(-99, "timeout waiting for fifo draining");
          std::lock_guard<std::mutex> lock(mutex);
          blocks.emplace_back(block.samples, block.samples + channels * frames);
        },
        [this]() -> size_t { return channels > 0 ? endpoint::backend_block_bytes(channels, frames) : 0; },
        endpoint::backend_block_bytes(8, 4096));
    server.setHandler(backend_playback_stop, [this] { ++stops; });
    server.startServer();
  }

  std::vector<std::vector<float>> received() {
    std::lock_guard<std::mutex> lock(mutex);
    return blocks;
  }

  const std::string url;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> channels{0};
  std::atomic<int> frames{0};
  std::atomic<int> rate{0};
  std::atomic<bool> refuseData{false};
  std::mutex mutex;
  std::vector<std::vector<float>> blocks;
  zrpc::Server server;
};

}  // namespace endpointtest
