// A local RPC server built from our library for tests from outside: on the URL given as its
// argument it serves "info_set" (a fixed structure), and "block_start", "block_set" and
// "block_stop", where the start fixes the length of the blocks that follow. It prints "ready" once
// it listens, and ends on SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "zrpc/Server.h"

// Arguments travel as raw bytes tagged with their bare names, so they live at global scope.
struct info_msg {
  int32_t channels;
  int32_t frames;
  int32_t sample_rate;
};
struct block_msg {
  int32_t frames;
  float samples[];
};

namespace {
constexpr int kMostChannels = 8;
constexpr int kMostFrames = 4096;
constexpr size_t kLargestBlock = 4 + 4 * kMostChannels * kMostFrames;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <url>\n", argv[0]);
    return 2;
  }
  try {
    std::atomic<size_t> blockBytes{0};
    zrpc::Server server(argv[1]);
    server.setHandlerWithArg<info_msg>("info_set", [](const info_msg&) {});
    server.setHandlerWithArg<info_msg>("block_start", [&](const info_msg& info) {
      if (info.channels < 1 || info.channels > kMostChannels || info.frames < 1 || info.frames > kMostFrames) {
        throw zrpc::ServerException(-96, "Block shape out of range");
      }
      blockBytes = 4 + 4 * static_cast<size_t>(info.channels) * static_cast<size_t>(info.frames);
    });
    server.setHandlerWithArg<block_msg>(
        "block_set", [](const block_msg&) {}, [&]() -> size_t { return blockBytes; }, kLargestBlock);
    server.setHandler("block_stop", [&] { blockBytes = 0; });
    zrpc_server_set_signal_handlers();
    server.startServer();
    std::printf("ready\n");
    std::fflush(stdout);
    while (!zrpc_server_is_signaled()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
