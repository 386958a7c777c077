// Serves the remote-parameter service on 127.0.0.1 at a free port, with three parameters:
//   1, 2  the input-EQ shelves: -2 .. 7, default 0, step 0.1
//   3     -10 .. 0, default 0 (at the maximum), step 0.5
// Prints the port on its first output line, then answers commands read from standard input, one
// output line each, until the input closes:
//   change <id> <value>   stores the value as the application would and publishes the change
//                         with origin "marwen"; answers the CLOCK_MONOTONIC time in ns taken
//                         just before publishing
//   value <id>            answers the stored value
//   threads               answers the number of threads of this process
// SIGINT and SIGTERM end it as the end of input does: open change streams are cancelled and it
// exits 0. --log LEVEL sends log records at that level and up to stderr.

#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "remoteparam/ParameterRpcHandler.h"
#include "support/PeerProgram.h"

namespace {

struct Value {
  std::mutex mutex;
  float value = 0.0f;
};

zio::parameter::ParamInfo info(int id, const char* name, double min, double def, double max, double step) {
  zio::parameter::ParamInfo i;
  i.mutable_id()->set_id(id);
  i.set_name(name);
  i.set_unit("dB");
  i.set_min(min);
  i.set_default_(def);
  i.set_max(max);
  i.set_step_size(step);
  return i;
}

int threadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

long long monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::StopSignals signals;
  const char* usage = "usage: remoteparam_test_server [--log LEVEL]\n";
  if (!testsupport::takeCommonOptions(argc, argv, usage).empty()) {
    std::cerr << usage;
    return 2;
  }
  testsupport::StderrLog log;
  auto handler = std::make_shared<ParameterRpcHandler>();
  std::map<int, Value> values;
  const std::map<int, zio::parameter::ParamInfo> infos = {{1, info(1, "Low shelf gain", -2, 0, 7, 0.1)},
                                                          {2, info(2, "High shelf gain", -2, 0, 7, 0.1)},
                                                          {3, info(3, "Trim", -10, 0, 0, 0.5)}};
  for (const auto& [id, i] : infos) {
    Value& v = values[id];
    handler->addParameter(
        id, i,
        [&v] {
          std::lock_guard<std::mutex> lock(v.mutex);
          return static_cast<double>(v.value);
        },
        [&v](double requested) {
          std::lock_guard<std::mutex> lock(v.mutex);
          const float f = static_cast<float>(requested);
          const bool changed = f != v.value;
          v.value = f;
          return changed;
        });
  }

  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(handler.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "could not start the gRPC server on 127.0.0.1\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);

  for (std::string line; signals.readLine(line);) {
    std::istringstream in(line);
    std::string command;
    int id = 0;
    in >> command;
    if (command == "change" && in >> id && values.count(id)) {
      double value = 0;
      in >> value;
      {
        std::lock_guard<std::mutex> lock(values[id].mutex);
        values[id].value = static_cast<float>(value);
      }
      const long long t = monotonicNs();
      handler->notifyChangedParameters({id}, "marwen");
      std::printf("%lld\n", t);
    } else if (command == "value" && in >> id && values.count(id)) {
      std::lock_guard<std::mutex> lock(values[id].mutex);
      std::printf("%.17g\n", static_cast<double>(values[id].value));
    } else if (command == "threads") {
      std::printf("%d\n", threadCount());
    } else {
      std::printf("error\n");
    }
    std::fflush(stdout);
  }
  // Open change streams end only when cancelled: the deadline cancels them.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->Wait();
  return 0;
}
