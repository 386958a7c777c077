// zolva-vad-sink: the virtual audio device on Linux. A PipeWire Audio/Sink node whose every quantum
// is appended to the shared-memory ring that the processor reads; every PipeWire, PulseAudio, ALSA and
// JACK client on the machine can play into it.
//
//   zolva-vad-sink [-c channels]     channels 1 to 8 (default 2)
//
// One writer per ring: the ring object is locked for as long as the program runs. Exit status 1, with
// the reason on standard error, when the ring is held by another writer or cannot be opened, or when
// no PipeWire server answers; 2 for a bad command line.

#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#pragma GCC diagnostic pop

#include "platform/VadRing.h"

namespace {

using platform::VadRing;

constexpr std::uint32_t kLingerFrames = 2048 + 4096;  // silence written after the last quantum
// No quantum for this long: not active. Longer than any late cycle a loaded machine makes (writer
// gaps of 100 ms have been seen): those are made up with silence, and clearing `active` for them
// would make the reader clear the ring and start over.
constexpr std::int64_t kWatchdogNanos = 250 * 1000000LL;
// Graph cycles this sink did not process (its thread was late, or the graph did not run it because a
// player feeding it was late) are written as silence, so the write position keeps time with the
// graph's clock and the reader's distance to it stays as it was. A gap longer than this is no late
// cycle: nothing is made up, the reader's own rules start it over.
constexpr std::uint64_t kLongestFill = 32768;
// Audio around a made-up gap fades out and in over this many frames: silence without a step.
constexpr std::uint32_t kGapFadeFrames = 128;
constexpr std::uint32_t kDefaultRate = 48000;

std::int64_t nowNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The ring, opened for writing and locked against a second writer.
struct RingHandle {
  VadRing* ring = nullptr;
  int fd = -1;
};

bool openRing(const std::string& name, RingHandle* handle, std::string* why) {
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // Open to every user whatever our umask: the processor may run as another user.
    (void)::fchmod(fd, 0666);
  } else if (errno == EEXIST) {
    fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    *why = "cannot open the ring " + name + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *why = "the ring " + name + " is held by another writer";
    ::close(fd);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_size == 0 && ::ftruncate(fd, off_t(platform::kVadRingBytes)) != 0)) {
    *why = "cannot size the ring " + name + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (st.st_size != 0 && st.st_size < off_t(platform::kVadRingBytes)) {
    *why = "the object " + name + " is too small to be the ring";
    ::close(fd);
    return false;
  }
  void* addr = ::mmap(nullptr, platform::kVadRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    *why = "cannot map the ring " + name + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  handle->ring = static_cast<VadRing*>(addr);
  handle->fd = fd;  // kept open: it holds the lock
  return true;
}

struct Sink {
  VadRing* ring = nullptr;
  int channels = 2;
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook streamListener{};
  spa_source* watchdog = nullptr;
  spa_source* rateEvent = nullptr;

  // Shared with the real-time thread.
  std::atomic<std::uint32_t> formatRate{0};     // rate of the negotiated format, 0 before one
  std::atomic<std::uint32_t> requestedRate{0};  // the driver's rate when it differs from formatRate
  std::atomic<std::uint32_t> driverRate{0};     // the driver's rate in the last cycle
  std::uint32_t reportedDriverRate = 0;         // main loop only
  std::atomic<std::int64_t> lastQuantum{0};     // monotonic time of the last written quantum
  std::atomic<bool> stopping{false};
  bool serverGone = false;  // main loop only
  std::atomic<int> inProcess{0};
  std::atomic<std::uint64_t> quanta{0}, frames{0}, emptyCycles{0};
  platform::VadWriterClock clock;  // real-time thread only
  // Real-time thread only: the audio written last ends in a fade to silence; what comes next rises.
  bool fadedOut = false;
  // Graph cycles skipped and made up with silence: events, and frames written for them.
  std::atomic<std::uint64_t> gaps{0}, filledFrames{0}, longGaps{0};
  std::uint64_t reportedGaps = 0, reportedLongGaps = 0;  // main loop only
};

// Channel positions for 1 to 8 channels.
void fillPositions(int channels, spa_audio_info_raw* info) {
  static const std::uint32_t positions[8] = {SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC,
                                             SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR,
                                             SPA_AUDIO_CHANNEL_RL,  SPA_AUDIO_CHANNEL_RR};
  if (channels == 1) {
    info->position[0] = SPA_AUDIO_CHANNEL_MONO;
    return;
  }
  for (int c = 0; c < channels; ++c) info->position[c] = positions[c];
}

// Marks the ring live again: the reader is asked to start over behind the writer, so that it never
// reads from where it stood when the writer went away.
void goActive(VadRing* ring) {
  if (platform::vadIsActive(ring)) return;
  __atomic_store_n(&ring->reset, std::uint8_t(1), __ATOMIC_RELEASE);
  platform::vadSetActive(ring, true);
}

// The real-time thread: every buffer the server has for us, appended to the ring.
void onProcess(void* data) {
  auto* sink = static_cast<Sink*>(data);
  sink->inProcess.fetch_add(1);
  const bool writing = !sink->stopping.load();
  bool wrote = false;
  pw_time t{};
  const bool timed = pw_stream_get_time_n(sink->stream, &t, sizeof t) == 0 && t.rate.denom > 0;
  // The graph's clock runs on through cycles we missed: write silence for them before this cycle's
  // audio. Only on the format's own clock (a driver at another rate is being followed, below), and
  // only while the ring is live (otherwise the reader starts over anyway).
  if (writing && timed && t.rate.denom == sink->formatRate.load(std::memory_order_relaxed)) {
    const platform::VadWriterClock::Gap missed =
        sink->clock.run(t.ticks, platform::vadIsActive(sink->ring), kLongestFill);
    if (missed.behind && !sink->fadedOut) {
      platform::vadFadeOutTail(sink->ring, kGapFadeFrames);
      sink->fadedOut = true;
    }
    if (missed.frames > 0) {
      platform::vadWriteFrames(sink->ring, nullptr, sink->channels, std::uint32_t(missed.frames));
      sink->gaps.fetch_add(1, std::memory_order_relaxed);
      sink->filledFrames.fetch_add(missed.frames, std::memory_order_relaxed);
    } else if (missed.tooLong) {
      sink->longGaps.fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    sink->clock.forget();
  }
  while (pw_buffer* b = pw_stream_dequeue_buffer(sink->stream)) {
    spa_data& d = b->buffer->datas[0];
    const std::uint32_t stride = sizeof(float) * std::uint32_t(sink->channels);
    std::uint32_t n = d.chunk ? d.chunk->size / stride : 0;
    const float* src = nullptr;
    if (d.data && d.chunk && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) &&
        d.chunk->offset + std::uint64_t(n) * stride <= d.maxsize) {
      src = static_cast<const float*>(SPA_PTROFF(d.data, d.chunk->offset, void));
    }
    if (writing && n > 0) {
      goActive(sink->ring);
      // A buffer the graph marks empty holds its silence for a player that was not ready in time
      // (which is reported as neither our lateness nor the graph's): written as a cycle without audio.
      const bool empty = src == nullptr || (d.chunk->flags & SPA_CHUNK_FLAG_EMPTY);
      sink->fadedOut = platform::vadWriteCycle(sink->ring, empty ? nullptr : src, sink->channels, n, kGapFadeFrames,
                                               sink->fadedOut, sink->clock.awaitingLateCycle());
      sink->frames.fetch_add(n, std::memory_order_relaxed);
      sink->clock.wrote(n);
      wrote = true;
    }
    pw_stream_queue_buffer(sink->stream, b);
  }
  if (wrote) {
    sink->quanta.fetch_add(1, std::memory_order_relaxed);
    sink->lastQuantum.store(nowNanos(), std::memory_order_relaxed);
  } else {
    sink->emptyCycles.fetch_add(1, std::memory_order_relaxed);
  }
  // Follow the graph: when the driver runs at another rate than our format, ask the main loop to
  // reconnect at the driver's rate, so the server never resamples into the ring.
  if (timed) {
    sink->driverRate.store(t.rate.denom, std::memory_order_relaxed);
    const std::uint32_t format = sink->formatRate.load(std::memory_order_relaxed);
    if (format != 0 && t.rate.denom != format && sink->requestedRate.load() != t.rate.denom) {
      sink->requestedRate.store(t.rate.denom);
      pw_loop_signal_event(pw_main_loop_get_loop(sink->loop), sink->rateEvent);
    }
  }
  sink->inProcess.fetch_sub(1);
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* sink = static_cast<Sink*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  spa_audio_info_raw info{};
  if (spa_format_audio_raw_parse(param, &info) < 0) return;
  sink->formatRate.store(info.rate);
  std::fprintf(stderr, "zolva-vad-sink: format %u Hz, %u channels\n", info.rate, info.channels);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  (void)data;
  std::fprintf(stderr, "zolva-vad-sink: %s%s%s\n", pw_stream_state_as_string(state), error ? ": " : "",
               error ? error : "");
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateChanged;
  events.param_changed = onParamChanged;
  events.process = onProcess;
  return events;
}();

int connectStream(Sink* sink, std::uint32_t rate) {
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.channels = std::uint32_t(sink->channels);
  info.rate = rate;  // 0: no rate of our own, the graph's
  fillPositions(sink->channels, &info);
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  return pw_stream_connect(sink->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                           pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
}

// The driver's rate changed under us: reconnect at it.
void onRateEvent(void* data, std::uint64_t) {
  auto* sink = static_cast<Sink*>(data);
  const std::uint32_t rate = sink->requestedRate.load();
  if (rate == 0 || rate == sink->formatRate.load()) return;
  std::fprintf(stderr, "zolva-vad-sink: the graph runs at %u Hz, reconnecting\n", rate);
  pw_stream_disconnect(sink->stream);
  sink->formatRate.store(0);
  if (connectStream(sink, rate) < 0) std::fprintf(stderr, "zolva-vad-sink: reconnecting failed\n");
}

void onWatchdog(void* data, std::uint64_t) {
  auto* sink = static_cast<Sink*>(data);
  // Which side missed a cycle shows here: every gap this writer made up is reported with its counts.
  const std::uint64_t gaps = sink->gaps.load(std::memory_order_relaxed);
  const std::uint64_t longGaps = sink->longGaps.load(std::memory_order_relaxed);
  if (gaps != sink->reportedGaps || longGaps != sink->reportedLongGaps) {
    sink->reportedGaps = gaps;
    sink->reportedLongGaps = longGaps;
    std::fprintf(stderr,
                 "zolva-vad-sink: skipped graph cycles made up with silence: %llu gaps, %llu frames; %llu gaps too "
                 "long to make up; %llu quanta, %llu frames written, %llu empty cycles\n",
                 (unsigned long long)gaps, (unsigned long long)sink->filledFrames.load(), (unsigned long long)longGaps,
                 (unsigned long long)sink->quanta.load(), (unsigned long long)sink->frames.load(),
                 (unsigned long long)sink->emptyCycles.load());
  }
  const std::uint32_t driverRate = sink->driverRate.load(std::memory_order_relaxed);
  if (driverRate != sink->reportedDriverRate) {
    sink->reportedDriverRate = driverRate;
    std::fprintf(stderr, "zolva-vad-sink: the graph runs at %u Hz\n", driverRate);
  }
  // A node can stay "streaming" while no driver schedules it; a ring marked active whose writer
  // stands still would make the reader replay stale audio.
  if (platform::vadIsActive(sink->ring) &&
      nowNanos() - sink->lastQuantum.load(std::memory_order_relaxed) > kWatchdogNanos) {
    platform::vadSetActive(sink->ring, false);
  }
}

void onQuit(void* data, int) { pw_main_loop_quit(static_cast<Sink*>(data)->loop); }

// A server that goes away (stopped, restarted) leaves the sink with nothing to feed it: leave, so
// nothing stays behind holding the ring, and whoever started us can start a fresh one.
void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
  auto* sink = static_cast<Sink*>(data);
  if (id != PW_ID_CORE || res != -EPIPE) return;
  std::fprintf(stderr, "zolva-vad-sink: the PipeWire server went away (%s)\n", message ? message : "");
  sink->serverGone = true;
  pw_main_loop_quit(sink->loop);
}

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = onCoreError;
  return events;
}();

// The reader stays 2,048 + a block behind: keep the ring's clock going with silence for that long
// (and a margin), paced at the stream's rate, so the last audio is played out, then leave.
void linger(Sink* sink) {
  std::uint32_t rate = sink->formatRate.load();
  if (rate == 0) rate = kDefaultRate;
  if (!platform::vadIsActive(sink->ring)) return;
  constexpr std::uint32_t kChunk = 256;
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::uint32_t written = 0; written < kLingerFrames; written += kChunk) {
    platform::vadWriteFrames(sink->ring, nullptr, sink->channels, kChunk);
    const long step = long(1000000000LL * kChunk / rate);
    next.tv_nsec += step;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  platform::vadSetActive(sink->ring, false);
}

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
  RingHandle handle;
  std::string why;
  if (!openRing(name, &handle, &why)) {
    std::fprintf(stderr, "zolva-vad-sink: %s\n", why.c_str());
    return 1;
  }

  pw_init(&argc, &argv);
  Sink sink;
  sink.ring = handle.ring;
  sink.channels = channels;
  sink.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(sink.loop);
  pw_loop_add_signal(loop, SIGINT, onQuit, &sink);
  pw_loop_add_signal(loop, SIGTERM, onQuit, &sink);

  // client-rt.conf: the thread that runs onProcess is made real-time; a late writer makes the whole
  // graph miss its cycle.
  pw_context* context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (!core) {
    std::fprintf(stderr, "zolva-vad-sink: no PipeWire server to connect to (%s)\n", std::strerror(errno));
    return 1;
  }
  spa_hook coreListener{};
  pw_core_add_listener(core, &coreListener, &kCoreEvents, &sink);

  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_CLASS, "Audio/Sink",
                        PW_KEY_NODE_NAME, platform::kVadDeviceUID, PW_KEY_NODE_DESCRIPTION, platform::kVadDeviceName,
                        PW_KEY_NODE_ALWAYS_PROCESS, "true", "node.pause-on-idle", "false",
                        // Never the session manager's own choice of default output: only the processor makes it the
                        // default, while it runs.
                        PW_KEY_PRIORITY_SESSION, "1", PW_KEY_PRIORITY_DRIVER, "1", nullptr);
  pw_properties_setf(props, PW_KEY_AUDIO_CHANNELS, "%d", channels);
  sink.stream = pw_stream_new(core, platform::kVadDeviceUID, props);
  if (!sink.stream) {
    std::fprintf(stderr, "zolva-vad-sink: cannot create the stream (%s)\n", std::strerror(errno));
    return 1;
  }
  pw_stream_add_listener(sink.stream, &sink.streamListener, &kStreamEvents, &sink);
  sink.rateEvent = pw_loop_add_event(loop, onRateEvent, &sink);
  if (connectStream(&sink, 0) < 0) {
    std::fprintf(stderr, "zolva-vad-sink: cannot connect the stream\n");
    return 1;
  }
  sink.watchdog = pw_loop_add_timer(loop, onWatchdog, &sink);
  // A tenth of a second: the watchdog's 250 ms and the reports need no finer step, and an idle
  // helper wakes no more often than that.
  timespec period{0, 100 * 1000000L};
  pw_loop_update_timer(loop, sink.watchdog, &period, &period, false);

  pw_main_loop_run(sink.loop);

  // Stop the real-time writer before writing from here: one writer at a time.
  sink.stopping.store(true);
  while (sink.inProcess.load() != 0) ::sched_yield();
  linger(&sink);
  std::fprintf(stderr,
               "zolva-vad-sink: stopped after %llu quanta, %llu frames, %llu empty cycles, %llu gaps made up "
               "(%llu frames), %llu too long\n",
               (unsigned long long)sink.quanta.load(), (unsigned long long)sink.frames.load(),
               (unsigned long long)sink.emptyCycles.load(), (unsigned long long)sink.gaps.load(),
               (unsigned long long)sink.filledFrames.load(), (unsigned long long)sink.longGaps.load());
  pw_stream_destroy(sink.stream);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(sink.loop);
  pw_deinit();
  ::munmap(handle.ring, platform::kVadRingBytes);
  ::close(handle.fd);
  return sink.serverGone ? 1 : 0;
}
