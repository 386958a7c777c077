// How long zc_log_text keeps its caller while the log service is down: the call only filters and
// queues, the worker does the network. Reports the median and the 99th percentile of single calls.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cloud/Crypto.h"
#include "cloud/Session.h"
#include "cloud/zc.h"
#include "connect/session/session_data.pb.h"
#include "support/TestSupport.h"

namespace {

void LogTextWithServiceDown(benchmark::State& state) {
  testsupport::TempDir folder("zhp-bench-log");
  // A port held without listening: the service is down.
  const int socketFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  bind(socketFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(socketFd, reinterpret_cast<sockaddr*>(&a), &length);
  setenv("ZOLVA_CONNECT_LOG_TEST_SERVER", ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
  setenv("ZOLVA_SESSION_KEY_FILE", folder.file("session.key").c_str(), 1);
  zc_initialize("log-bench", "1.0.0");

  session::SessionData record;
  record.mutable_auth_data()->set_private_key(std::string(32, 's'));
  record.mutable_auth_data()->set_email("bench@example.org");
  record.mutable_auth_token()->set_payload("token");
  const std::string blob = zc::encrypt(record.SerializeAsString(), zc::obfuscation_key());
  zc_session_handle session = 0;
  zc_session_create(&session, blob.data(), blob.size());

  std::vector<double> micros;
  micros.reserve(200000);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(zc_log_text(session, 0, 1001, "the service is down, this waits in the queue"));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  zc_session_destroy(session);  // the uploader gives up at its next abort check
  zc_terminate();
  close(socketFd);
}
BENCHMARK(LogTextWithServiceDown)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
