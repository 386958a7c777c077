// How soon a change made inside the device reaches every open change stream of the remote-parameter
// service: from notifyChangedParameters to the last of N gRPC clients (on loopback) reading it.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remoteparam/ParameterRpcHandler.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the reader threads and the benchmark thread. The mutex guards received, a running
// total over all streams and rounds that is not reset between rounds.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  long received = 0;
};

void changeReachesEveryStream(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  ParameterRpcHandler handler;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port; BuildAndStart writes the chosen one to port, so the
  // channel can only be created after it.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&handler);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = zio::parameter::Parameter::NewStub(channel);

  Arrivals arrivals;
  // One context per call, as gRPC does not allow reuse. Each must outlive its call and keep its
  // address while the vector grows, hence the pointers.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    std::shared_ptr<grpc::ClientReader<zio::parameter::ParamNotify>> reader =
        stub->ParameterNotification(contexts.back().get(), zio::parameter::ParamVoid());
    // Blocks until the server's initial metadata arrives or the call fails, which keeps stream
    // set-up out of the timed rounds.
    reader->WaitForInitialMetadata();
    readers.emplace_back([reader, &arrivals] {
      zio::parameter::ParamNotify notify;
      while (reader->Read(&notify)) {
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        ++arrivals.received;
        arrivals.changed.notify_all();
      }
      reader->Finish();
    });
  }

  std::vector<double> micros;
  long expected = 0;
  for (auto _ : state) {
    // The target is cumulative too: with 4 streams, round 3 waits for a total of 12.
    expected += streams;
    const auto start = Clock::now();
    handler.notifyChangedParameters({1}, "marwen");
    // Arrivals counted before this lock is taken are not lost, because wait_for checks the total
    // before it sleeps.
    std::unique_lock<std::mutex> lock(arrivals.mutex);
    if (!arrivals.changed.wait_for(lock, std::chrono::seconds(5), [&] { return arrivals.received >= expected; })) {
      state.SkipWithError("a stream missed a change");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }

  // Cancelling makes the pending Read calls return false, so the readers leave their loops;
  // without it the joins could wait forever on open streams.
  for (auto& context : contexts) context->TryCancel();
  for (auto& reader : readers) reader.join();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(changeReachesEveryStream)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
