// Serving "/Device.xml" to a loop of clients on 127.0.0.1, one connection per request as the
// server speaks HTTP/1.0: requests per second, the 99th percentile of the request latency, and the
// resident memory before and after 10 000 requests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/HttpServer.h"

namespace {

// Takes the second field of statm, resident pages, and converts it to KiB: with 4096-byte pages,
// 300 pages give 300 * 4 = 1200. An unreadable file gives 0.
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One whole request: connect, send, read to the close. Returns the bytes received.
std::size_t fetch(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t total = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
    // The empty line ends the request header. The send length is one less than the array size, to
    // leave out the terminating zero.
    static const char request[] = "GET /Device.xml HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buffer[4096];
    // Counts header and body together, until recv returns 0 at the server's close or -1 on an
    // error. The loop depends on the server closing the connection after its answer.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

services::HttpServer::DeviceInformation device() {
  services::HttpServer::DeviceInformation info;
  info.name = "Living Room";
  info.manufacturer = "Maker";
  info.model_name = "Room Processor";
  info.unique_device_identifier = "6f1c2a4e-9b0d-4c3e-8a57-0123456789ab";
  info.rest_port = 8088;
  info.capabilities = 6;
  info.icons.push_back({"/icon/logo.png", "", std::string(2048, 'p'), 64, 64});
  return info;
}

// Server and client share this process, so the resident sizes cover both. Requests run strictly
// one after another, and a latency spans everything from creating the socket to closing it.
void BM_DescriptionDocumentOverLoopback(benchmark::State& state) {
  auto server = services::startHttpServer(device, "127.0.0.1", 0, 50051);
  const auto port = static_cast<std::uint16_t>(server->get_http_port());
  const int requests = static_cast<int>(state.range(0));
  for (int i = 0; i < 200; ++i) fetch(port);  // warm up: first allocations, icon route

  std::vector<double> latencies;
  // Reserved before the first memory reading, so that the vector does not reallocate between the
  // two readings.
  latencies.reserve(static_cast<std::size_t>(requests));
  long rssBefore = 0, rssAfter = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Latencies and memory readings describe the last iteration only, while bytes adds up over all
    // of them.
    latencies.clear();
    rssBefore = residentKiB();
    for (int i = 0; i < requests; ++i) {
      const auto start = std::chrono::steady_clock::now();
      bytes += fetch(port);
      latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    rssAfter = residentKiB();
  }
  std::sort(latencies.begin(), latencies.end());
  state.SetItemsProcessed(state.iterations() * requests);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // With 10000 sorted latencies the median is at index 5000 and the 99th percentile at index 9900.
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["rss_before_KiB"] = static_cast<double>(rssBefore);
  // Signed, since the resident size can also shrink during the run.
  state.counters["rss_growth_KiB"] = static_cast<double>(rssAfter - rssBefore);
}
BENCHMARK(BM_DescriptionDocumentOverLoopback)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
