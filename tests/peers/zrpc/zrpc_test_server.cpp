// A local RPC server built from our library for tests from outside: it serves the capture start
// and the three playback procedures on the URL given as its argument, prints "ready" once it
// listens, and ends on SIGINT or SIGTERM.
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "zrpc/Server.h"
#include "zrpc/backend_jobs.h"
#include "zrpc/backend_messages.h"

// 8 channels of 4096 frames.
const size_t kLargestBlock = zrpc::backend_block_bytes(8, 4096);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <url>\n", argv[0]);
    return 2;
  }
  try {
    std::atomic<int> channels{0};
    std::atomic<int> frames{0};
    zrpc::Server server(argv[1]);
    server.setHandlerWithArg<capture_info_msg>(backend_capture_start, [](const capture_info_msg&) {});
    server.setHandlerWithArg<playback_info_msg>(backend_playback_start, [&](const playback_info_msg& info) {
      if (zrpc::backend_block_bytes(info.channels, info.frames) > kLargestBlock) {
        throw zrpc::ServerException(-96, "Block larger than " + std::to_string(kLargestBlock) + " bytes");
      }
      channels = info.channels;
      frames = info.frames;
    });
    server.setHandlerWithArg<playback_data_msg>(
        backend_playback_data_set, [](const playback_data_msg&) {},
        [&]() -> size_t { return channels > 0 ? zrpc::backend_block_bytes(channels, frames) : 0; }, kLargestBlock);
    server.setHandler(backend_playback_stop, [&] { channels = 0; });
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
