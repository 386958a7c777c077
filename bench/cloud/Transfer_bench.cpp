// A 64 MiB blob from a local HTTPS server: download time against the curl tool on the same file,
// the download's peak memory against the blob's size, and how long a cancel takes.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "HttpsBlobServer.h"
#include "cloud/Transfer.h"
#include "cloud/zc.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kBlobSize = uint64_t(64) << 20;
const unsigned char kUuid[16] = {0xb1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};

zc::ObjectMetadata meta(uint64_t size) {
  return zc::ObjectMetadata(datamodel::Uuid(kUuid), datamodel::Uuid(nullptr), size, {});
}

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The server, its authority and the blob, made once and kept until the program ends.
struct Peer {
  testsupport::TempDir dir{"zhp-transfer-bench"};
  cloudtest::Credentials credentials;
  std::unique_ptr<cloudtest::HttpsBlobServer> server;
  std::string digest;

  Peer() {
    if (zc_initialize("transfer-bench", "1.0.0") != ZC_RESULT_SUCCESS) throw std::runtime_error("no client");
    credentials = cloudtest::makeCredentials(dir.path(), "bench");
    setenv("ZOLVA_CA_OVERRIDE", cloudtest::readFile(credentials.ca).c_str(), 1);
    // Written piece by piece, so that making the file leaves the peak memory alone.
    std::ofstream out(dir.path() / "blob.bin", std::ios::binary);
    std::mt19937_64 engine(64);
    std::vector<uint64_t> piece(1 << 17);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (uint64_t written = 0; written < kBlobSize; written += piece.size() * 8) {
      for (uint64_t& word : piece) word = engine();
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size() * 8));
      crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size() * 8);
    }
    out.close();
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, hash);
    digest.assign(reinterpret_cast<char*>(hash), sizeof hash);
    server = std::make_unique<cloudtest::HttpsBlobServer>(dir.path(), credentials);
  }
  std::string url(const std::string& path) const { return server->url(path); }
};

Peer& peer() {
  static Peer instance;
  return instance;
}

std::string sha256(const char* data, size_t size) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(data), size);
  return std::string(reinterpret_cast<char*>(hash), sizeof hash);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double downloadDirect(bool check) {
  const auto begin = Clock::now();
  zc::DirectDownloader download(peer().url("/blob/blob.bin"), meta(kBlobSize));
  download.start();
  download.wait();
  const double took = seconds(Clock::now() - begin);
  const zc_sync_object* object = download.checkout();
  if (!object) throw std::runtime_error("download failed with " + std::to_string(download.state().result));
  if (check && sha256(object->data, object->size) != peer().digest) throw std::runtime_error("wrong bytes");
  return took;
}

int discard(const void*, int count, void*) { return count; }

double downloadThroughCallback() {
  const auto begin = Clock::now();
  zc::CallbackDownloader download(peer().url("/blob/blob.bin"), meta(kBlobSize), &discard, nullptr);
  download.start();
  download.wait();
  if (download.state().result != 0) throw std::runtime_error("callback download failed");
  return seconds(Clock::now() - begin);
}

double downloadWithCurlTool() {
  const std::string url = peer().url("/blob/blob.bin");
  const std::string ca = peer().credentials.ca;
  char* argv[] = {const_cast<char*>("curl"),      const_cast<char*>("-sf"),
                  const_cast<char*>("-o"),        const_cast<char*>("/dev/null"),
                  const_cast<char*>("--cacert"),  const_cast<char*>(ca.c_str()),
                  const_cast<char*>(url.c_str()), nullptr};
  const auto begin = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("no curl");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  return seconds(Clock::now() - begin);
}

// Writing 64 MiB of fresh memory: what any download into memory pays on top of the transfer (on
// virtual machines that back guest memory lazily, this is most of the cost).
double touchFreshMemory() {
  const auto begin = Clock::now();
  std::unique_ptr<char[]> block(new char[kBlobSize]);
  std::memset(block.get(), 1, kBlobSize);
  benchmark::DoNotOptimize(block.get());
  return seconds(Clock::now() - begin);
}

// Runs first, before any other download has raised the high-water mark.
void BM_PeakMemoryOfA64MiBDownload(benchmark::State& state) {
  peer();
  const long before = peakRssKiB();
  for (auto _ : state) downloadDirect(true);
  const double blobKiB = static_cast<double>(kBlobSize) / 1024;
  state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKiB()) / 1024;
  state.counters["peak_rss_per_blob"] = static_cast<double>(peakRssKiB()) / blobKiB;
  state.counters["growth_per_blob"] = static_cast<double>(peakRssKiB() - before) / blobKiB;
}
BENCHMARK(BM_PeakMemoryOfA64MiBDownload)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each round fetches the file with the curl tool (into /dev/null), into memory and through a
// callback, in turn, so that the three see the same server and machine load.
void BM_Download64MiBAgainstCurl(benchmark::State& state) {
  peer();
  double curl = 0, direct = 0, callback = 0, touch = 0, worst = 0;
  for (auto _ : state) {
    touch += touchFreshMemory();
    const double byCurl = downloadWithCurlTool();
    curl += byCurl;
    const double once = downloadDirect(false);
    direct += once;
    worst = std::max(worst, once / byCurl);
    callback += downloadThroughCallback();
    state.SetIterationTime(once);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["curl_ms"] = 1000 * curl / n;
  state.counters["direct_ms"] = 1000 * direct / n;
  state.counters["callback_ms"] = 1000 * callback / n;
  state.counters["direct_vs_curl"] = direct / curl;
  state.counters["direct_vs_curl_worst_round"] = worst;
  state.counters["callback_vs_curl"] = callback / curl;
  state.counters["direct_MiB_per_s"] = 64 * n / direct;
  state.counters["touch_64MiB_ms"] = 1000 * touch / n;
}
BENCHMARK(BM_Download64MiBAgainstCurl)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// From cancel() to the end of the request, while data flows and while the server is silent.
void BM_CancelLatency(benchmark::State& state) {
  peer();
  const std::string path = state.range(0) == 0 ? "/trickle/100000000" : "/stall/100000000";
  double total = 0, worst = 0;
  for (auto _ : state) {
    zc::DirectDownloader download(peer().url(path), meta(100000000));
    download.start();
    while (download.state().progress <= 0.0f) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto begin = Clock::now();
    download.cancel();
    download.wait();
    const double took = seconds(Clock::now() - begin);
    if (download.state().result != ZC_RESULT_CANCELLATION) throw std::runtime_error("not cancelled");
    state.SetIterationTime(took);
    total += took;
    worst = std::max(worst, took);
  }
  state.SetLabel(state.range(0) == 0 ? "data flowing" : "server silent");
  state.counters["mean_ms"] = 1000 * total / static_cast<double>(state.iterations());
  state.counters["worst_ms"] = 1000 * worst;
}
BENCHMARK(BM_CancelLatency)->Arg(0)->Arg(1)->Iterations(10)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
