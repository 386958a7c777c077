// zolva-vad-sink: the virtual audio device on Linux. A PipeWire Audio/Sink node whose every quantum
// is appended to the shared-memory ring that the processor reads; every PipeWire, PulseAudio, ALSA and
// JACK client on the machine can play into it.
//
//   zolva-vad-sink [-c channels]     channels 1 to 8 (default 2)
//
// One writer per ring: the ring object is locked for as long as the program runs. Exit status 1, with
// the reason on standard error, when the ring is held by another writer or cannot be opened (another
// user's object under its name, say), or when no PipeWire server answers; 2 for a bad command line.

#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SinkNode.h"

namespace {

struct Program {
  pw_main_loop* loop = nullptr;
  bool serverGone = false;
};

void onQuit(void* data, int) { pw_main_loop_quit(static_cast<Program*>(data)->loop); }

// A server that goes away (stopped, restarted) leaves the sink with nothing to feed it: leave, so
// nothing stays behind holding the ring, and whoever started us can start a fresh one.
void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
  auto* program = static_cast<Program*>(data);
  if (id != PW_ID_CORE || res != -EPIPE) return;
  std::fprintf(stderr, "zolva-vad-sink: the PipeWire server went away (%s)\n", message ? message : "");
  program->serverGone = true;
  pw_main_loop_quit(program->loop);
}

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = onCoreError;
  return events;
}();

void usage(FILE* to) { std::fprintf(to, "usage: zolva-vad-sink [-c channels]   (channels 1 to 8, default 2)\n"); }

}  // namespace

int main(int argc, char** argv) {
  int channels = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strncmp(argv[i], "--", 2) == 0 && argv[i][2] != '\0') {
      std::fprintf(stderr, "zolva-vad-sink: unknown option %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  int option;
  ::opterr = 0;  // the messages are ours, naming the option
  while ((option = ::getopt(argc, argv, "c:")) != -1) {
    if (option == 'c') {
      char* end = nullptr;
      const long value = std::strtol(optarg, &end, 10);
      if (!end || *end != '\0' || value < 1 || value > platform::kVadRingChannels) {
        std::fprintf(stderr, "zolva-vad-sink: channels must be 1 to 8, not '%s'\n", optarg);
        return 2;
      }
      channels = int(value);
    } else {
      if (::optopt == 'c')
        std::fprintf(stderr, "zolva-vad-sink: -c needs a channel count\n");
      else
        std::fprintf(stderr, "zolva-vad-sink: unknown option -%c\n", ::optopt);
      usage(stderr);
      return 2;
    }
  }
  if (optind != argc) {
    std::fprintf(stderr, "zolva-vad-sink: unexpected argument '%s'\n", argv[optind]);
    usage(stderr);
    return 2;
  }

  const std::string name = platform::vadRingName();
  platform::VadRingMapping mapping;
  std::string why;
  if (!vadsink::openRing(name, &mapping, &why)) {
    std::fprintf(stderr, "zolva-vad-sink: %s\n", why.c_str());
    return 1;
  }

  pw_init(&argc, &argv);
  Program program;
  program.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(program.loop);
  pw_loop_add_signal(loop, SIGINT, onQuit, &program);
  pw_loop_add_signal(loop, SIGTERM, onQuit, &program);

  // client-rt.conf: the thread that runs the sink's process is made real-time; a late writer makes
  // the whole graph miss its cycle.
  pw_context* context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (!core) {
    std::fprintf(stderr, "zolva-vad-sink: no PipeWire server to connect to (%s)\n", std::strerror(errno));
    return 1;
  }
  spa_hook coreListener{};
  pw_core_add_listener(core, &coreListener, &kCoreEvents, &program);

  vadsink::Sink sink;
  sink.mapping = &mapping;
  sink.ring = mapping.ring();
  if (vadsink::startSink(&sink, core, loop, channels) < 0) return 1;

  pw_main_loop_run(program.loop);

  vadsink::stopSink(&sink);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(program.loop);
  pw_deinit();
  mapping.close();
  return program.serverGone ? 1 : 0;
}
