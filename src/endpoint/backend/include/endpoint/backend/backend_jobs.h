#pragma once
// The client side of a capture job and of a playback job against an audio backend, over the
// local RPC.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "endpoint/backend/backend_messages.h"

namespace endpoint {

constexpr int kBackendReceiveTimeoutMs = 2000;

// Bytes of a capture_data_msg or playback_data_msg block; throws std::invalid_argument for a
// channel or frame count below 1 or a block that would not fit a message.
size_t backend_block_bytes(int channels, int frames);

// Starts the capture backend at url with info, then, until shouldStop() returns true, fetches one
// block after the other and hands its samples to consumer with the block's count, clamped to
// 0 .. channels x frames. shouldStop may throw to end the job. Once the start has succeeded, the
// backend is stopped however the job ends; a failing stop is logged at DEBUG and dropped. A failing
// backend call throws zrpc::ClientException.
void runCaptureJob(const std::string& url, const capture_info_msg& info, const std::function<bool()>& shouldStop,
                   const std::function<void(const float* samples, int count)>& consumer,
                   int receiveTimeoutMs = kBackendReceiveTimeoutMs);

// The samples of one channel of a playback block, valid until the source is asked again.
struct PlaybackChannel {
  const float* samples;
  size_t count;
};

// Starts the playback backend at url with info, then asks nextBlock for one block after the other
// until it returns false, and sends each block. Channel c of the block takes info.frames samples of
// channels[c]; a channel that is missing or short is filled with zeros, extra channels and samples
// are ignored. When nextBlock ends the stream, the backend is asked to drain (play what it has
// queued, then stop); a backend that cannot, and a job that fails, is stopped as in runCaptureJob,
// which drops what is queued.
void runPlaybackJob(const std::string& url, const playback_info_msg& info,
                    const std::function<bool(std::vector<PlaybackChannel>& channels)>& nextBlock,
                    int receiveTimeoutMs = kBackendReceiveTimeoutMs);

}  // namespace endpoint
