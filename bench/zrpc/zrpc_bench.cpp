// Round trip of one playback block (2 channels x 512 frames) over the local RPC, in process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "zrpc/ClientContext.h"
#include "zrpc/Server.h"

// A block as the playback backend gets it: the frame count, then the samples of each channel.
// Arguments travel tagged with their bare names, so the structure lives at global scope.
struct bench_block_msg {
  int32_t frames;
  float samples[];
};

namespace {

constexpr int kChannels = 2;
constexpr int kFrames = 512;
constexpr size_t kBlockBytes = 4 + 4 * kChannels * kFrames;
constexpr const char* kBlockSet = "block_set";

// Sends one 2 x 512 block per iteration to the server at url and reports the median and the 99th
// percentile of the round trips.
void timeBlockRoundTrips(benchmark::State& state, const std::string& url) {
  const size_t bytes = kBlockBytes;
  zrpc::ClientContext client(url, 2000);
  std::vector<uint32_t> storage((bytes + 3) / 4);
  auto* block = reinterpret_cast<bench_block_msg*>(storage.data());
  block->frames = kFrames;
  for (int i = 0; i < kChannels * kFrames; ++i) block->samples[i] = 0.001f * i;

  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    client.call_rpc(kBlockSet, *block, bytes);
    const auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void BM_PlaybackBlockRoundTrip(benchmark::State& state) {
  const std::string url = "inproc://zrpc-bench-playback";
  const size_t bytes = kBlockBytes;

  std::atomic<float> sink{0};
  zrpc::Server server(url);
  server.setHandlerWithArg<bench_block_msg>(
      kBlockSet, [&sink](const bench_block_msg& block) { sink = block.samples[kFrames]; }, [bytes] { return bytes; },
      bytes);
  server.startServer();
  timeBlockRoundTrips(state, url);
}
BENCHMARK(BM_PlaybackBlockRoundTrip)->Unit(benchmark::kMicrosecond);

// The same block answered by a handler of the server core on NNG's own thread: the transport's
// share of the round trip, without the thread that zrpc::Server starts for each request.
void BM_PlaybackBlockRoundTripCoreHandler(benchmark::State& state) {
  const std::string url = "inproc://zrpc-bench-core";
  zrpc_server* server = nullptr;
  if (zrpc_server_create(&server, url.c_str()) != 0) {
    state.SkipWithError("zrpc_server_create failed");
    return;
  }
  zrpc_server_set_max_request(server, 8 + kBlockBytes);
  zrpc_server_set_rpc_handler(
      server, kBlockSet, "bench_block_msg",
      [](void*, const void*, size_t, zrpc_reply* reply) { zrpc_server_set_status_msg(reply, 0, nullptr); }, nullptr);
  zrpc_server_start_server(server);
  timeBlockRoundTrips(state, url);
  zrpc_server_close(server);
}
BENCHMARK(BM_PlaybackBlockRoundTripCoreHandler)->Unit(benchmark::kMicrosecond);

}  // namespace
