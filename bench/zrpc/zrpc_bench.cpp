// Round trip of one playback block (2 channels x 512 frames) over the local RPC, in process, and
// the same round trip over a bare NNG request/reply pair: the floor the transport sets, measured in
// the same run so that the ratio holds for this machine and this moment.
#include <benchmark/benchmark.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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

// One block, ready to send.
struct Block {
  Block() : storage((kBlockBytes + 3) / 4) {
    auto* block = get();
    block->frames = kFrames;
    for (int i = 0; i < kChannels * kFrames; ++i) block->samples[i] = 0.001f * i;
  }
  bench_block_msg* get() { return reinterpret_cast<bench_block_msg*>(storage.data()); }
  std::vector<uint32_t> storage;
};

// Round-trip times in microseconds, and their quantiles.
struct Times {
  std::vector<double> micros;
  template <typename Call>
  void time(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  double at(double q) {
    if (micros.empty()) return 0;
    std::sort(micros.begin(), micros.end());
    return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
  }
};

// Sends one 2 x 512 block per iteration to the server at url and reports the median and the 99th
// percentile of the round trips.
void timeBlockRoundTrips(benchmark::State& state, const std::string& url) {
  zrpc::ClientContext client(url, 2000);
  Block block;
  Times times;
  times.micros.reserve(1 << 16);
  for (auto _ : state) times.time([&] { client.call_rpc(kBlockSet, *block.get(), kBlockBytes); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockBytes));
  state.counters["p50_us"] = times.at(0.50);
  state.counters["p99_us"] = times.at(0.99);
}

// The zrpc server as the device runs it: a handler with a typed argument.
struct ZrpcServer {
  explicit ZrpcServer(const std::string& url) : server(url) {
    server.setHandlerWithArg<bench_block_msg>(
        kBlockSet, [this](const bench_block_msg& block) { sink = block.samples[kFrames]; }, [] { return kBlockBytes; },
        kBlockBytes);
    server.startServer();
  }
  std::atomic<float> sink{0};
  zrpc::Server server;
};

// A handler of the server core, answered on NNG's own thread.
struct CoreServer {
  explicit CoreServer(const std::string& url) {
    if (zrpc_server_create(&server, url.c_str()) != 0) {
      server = nullptr;
      return;
    }
    zrpc_server_set_max_request(server, 8 + kBlockBytes);
    zrpc_server_set_rpc_handler(
        server, kBlockSet, "bench_block_msg",
        [](void*, const void*, size_t, zrpc_reply* reply) { zrpc_server_set_status_msg(reply, 0, nullptr); }, nullptr);
    zrpc_server_start_server(server);
  }
  ~CoreServer() {
    if (server) zrpc_server_close(server);
  }
  zrpc_server* server = nullptr;
};

// The peers: NNG's request/reply pair with nothing of ours in between, answering each request with
// a four-byte status, as small as the zrpc reply. This one answers on a thread of its own, in
// blocking calls, as NNG's plain examples do; the next one on NNG's own thread, from an aio
// callback, as the server core does.
class BareNngServer {
 public:
  explicit BareNngServer(const std::string& url) {
    m_ok = nng_rep0_open(&m_socket) == 0 && nng_listen(m_socket, url.c_str(), nullptr, 0) == 0;
    if (!m_ok) return;
    m_thread = std::thread([this] {
      for (;;) {
        nng_msg* msg = nullptr;
        if (nng_recvmsg(m_socket, &msg, 0) != 0) return;  // closed
        nng_msg_clear(msg);
        nng_msg_append_u32(msg, 0);
        if (nng_sendmsg(m_socket, msg, 0) != 0) nng_msg_free(msg);
      }
    });
  }
  ~BareNngServer() {
    nng_close(m_socket);
    if (m_thread.joinable()) m_thread.join();
  }
  bool ok() const { return m_ok; }

 private:
  nng_socket m_socket = NNG_SOCKET_INITIALIZER;
  std::thread m_thread;
  bool m_ok = false;
};

class BareNngAioServer {
 public:
  explicit BareNngAioServer(const std::string& url) {
    m_ok = nng_rep0_open(&m_socket) == 0 && nng_ctx_open(&m_ctx, m_socket) == 0 &&
           nng_aio_alloc(&m_aio, &BareNngAioServer::onDone, this) == 0 &&
           nng_listen(m_socket, url.c_str(), nullptr, 0) == 0;
    if (m_ok) nng_ctx_recv(m_ctx, m_aio);
  }
  ~BareNngAioServer() {
    if (m_aio) nng_aio_stop(m_aio);
    nng_close(m_socket);
    if (m_aio) nng_aio_free(m_aio);
  }
  bool ok() const { return m_ok; }

 private:
  // Alternates: a request received is answered; an answer sent waits for the next request.
  static void onDone(void* self) {
    auto* s = static_cast<BareNngAioServer*>(self);
    if (nng_aio_result(s->m_aio) != 0) {
      if (s->m_sending) nng_msg_free(nng_aio_get_msg(s->m_aio));
      return;  // stopped or closed
    }
    if (s->m_sending) {
      s->m_sending = false;
      nng_ctx_recv(s->m_ctx, s->m_aio);
      return;
    }
    nng_msg* msg = nng_aio_get_msg(s->m_aio);
    nng_msg_clear(msg);
    nng_msg_append_u32(msg, 0);
    nng_aio_set_msg(s->m_aio, msg);
    s->m_sending = true;
    nng_ctx_send(s->m_ctx, s->m_aio);
  }

  nng_socket m_socket = NNG_SOCKET_INITIALIZER;
  nng_ctx m_ctx = NNG_CTX_INITIALIZER;
  nng_aio* m_aio = nullptr;
  bool m_sending = false;
  bool m_ok = false;
};

class BareNngClient {
 public:
  explicit BareNngClient(const std::string& url) {
    m_ok = nng_req0_open(&m_socket) == 0 && nng_dial(m_socket, url.c_str(), nullptr, 0) == 0 &&
           nng_socket_set_ms(m_socket, NNG_OPT_RECVTIMEO, 2000) == 0;
  }
  ~BareNngClient() { nng_close(m_socket); }
  bool ok() const { return m_ok; }
  // One request of `bytes` and its reply; false when either failed.
  bool call(const void* data, size_t bytes) {
    nng_msg* msg = nullptr;
    if (nng_msg_alloc(&msg, 0) != 0) return false;
    if (nng_msg_append(msg, data, bytes) != 0 || nng_sendmsg(m_socket, msg, 0) != 0) {
      nng_msg_free(msg);
      return false;
    }
    if (nng_recvmsg(m_socket, &msg, 0) != 0) return false;
    nng_msg_free(msg);
    return true;
  }

 private:
  nng_socket m_socket = NNG_SOCKET_INITIALIZER;
  bool m_ok = false;
};

void BM_PlaybackBlockRoundTrip(benchmark::State& state) {
  const std::string url = "inproc://zrpc-bench-playback";
  ZrpcServer server(url);
  timeBlockRoundTrips(state, url);
}
BENCHMARK(BM_PlaybackBlockRoundTrip)->Unit(benchmark::kMicrosecond);

// The same block answered by a handler of the server core on NNG's own thread: the transport's
// share of the round trip, without the thread that zrpc::Server starts for each request.
void BM_PlaybackBlockRoundTripCoreHandler(benchmark::State& state) {
  const std::string url = "inproc://zrpc-bench-core";
  CoreServer server(url);
  if (!server.server) {
    state.SkipWithError("zrpc_server_create failed");
    return;
  }
  timeBlockRoundTrips(state, url);
}
BENCHMARK(BM_PlaybackBlockRoundTripCoreHandler)->Unit(benchmark::kMicrosecond);

// All of them side by side, in alternating batches of 200 round trips so that a change in the
// machine's load meets them alike. "ratio" is the zrpc server's median over the bare NNG pair
// answered on NNG's thread ("nng_aio"), "core_ratio" the same for the server core's handler;
// "nng_thread" is the bare pair answered on a thread of its own.
void BM_PlaybackBlockRoundTripAgainstBareNng(benchmark::State& state) {
  const std::string zrpcUrl = "inproc://zrpc-bench-peer-zrpc";
  const std::string coreUrl = "inproc://zrpc-bench-peer-core";
  const std::string threadUrl = "inproc://zrpc-bench-peer-nng-thread";
  const std::string aioUrl = "inproc://zrpc-bench-peer-nng-aio";
  ZrpcServer zrpcServer(zrpcUrl);
  CoreServer coreServer(coreUrl);
  BareNngServer threadServer(threadUrl);
  BareNngAioServer aioServer(aioUrl);
  if (!coreServer.server || !threadServer.ok() || !aioServer.ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  zrpc::ClientContext zrpcClient(zrpcUrl, 2000);
  zrpc::ClientContext coreClient(coreUrl, 2000);
  BareNngClient threadClient(threadUrl);
  BareNngClient aioClient(aioUrl);
  if (!threadClient.ok() || !aioClient.ok()) {
    state.SkipWithError("NNG client set-up failed");
    return;
  }
  Block block;
  Times zrpcTimes, coreTimes, threadTimes, aioTimes;
  bool failed = false;
  constexpr int kBatch = 200;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) zrpcTimes.time([&] { zrpcClient.call_rpc(kBlockSet, *block.get(), kBlockBytes); });
    for (int i = 0; i < kBatch; ++i) coreTimes.time([&] { coreClient.call_rpc(kBlockSet, *block.get(), kBlockBytes); });
    for (int i = 0; i < kBatch; ++i) threadTimes.time([&] { failed |= !threadClient.call(block.get(), kBlockBytes); });
    for (int i = 0; i < kBatch; ++i) aioTimes.time([&] { failed |= !aioClient.call(block.get(), kBlockBytes); });
  }
  if (failed) {
    state.SkipWithError("a bare NNG round trip failed");
    return;
  }
  const double floor = aioTimes.at(0.50);
  state.counters["zrpc_p50_us"] = zrpcTimes.at(0.50);
  state.counters["core_p50_us"] = coreTimes.at(0.50);
  state.counters["nng_aio_p50_us"] = floor;
  state.counters["nng_thread_p50_us"] = threadTimes.at(0.50);
  state.counters["zrpc_p99_us"] = zrpcTimes.at(0.99);
  state.counters["core_p99_us"] = coreTimes.at(0.99);
  state.counters["nng_aio_p99_us"] = aioTimes.at(0.99);
  state.counters["ratio"] = zrpcTimes.at(0.50) / floor;
  state.counters["core_ratio"] = coreTimes.at(0.50) / floor;
}
BENCHMARK(BM_PlaybackBlockRoundTripAgainstBareNng)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
