// The sink node shared by the helper program and the server module: see SinkNode.h.
#include "SinkNode.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <spa/param/audio/format-utils.h>
#pragma GCC diagnostic pop

namespace vadsink {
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
  // While the ring's object is shrunk under the mapping, nothing is written (the mapping holds zeros
  // that nobody reads); the buffers are still taken, so the graph runs on.
  const bool writing = !sink->stopping.load() && !(sink->mapping && sink->mapping->lost());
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
      pw_loop_signal_event(sink->mainLoop, sink->rateEvent);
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

// Which side missed a cycle shows here: every gap this writer made up is reported with its counts,
// on the main loop only.
void reportGaps(Sink* sink) {
  const std::uint64_t gaps = sink->gaps.load(std::memory_order_relaxed);
  const std::uint64_t longGaps = sink->longGaps.load(std::memory_order_relaxed);
  if (gaps == sink->reportedGaps && longGaps == sink->reportedLongGaps) return;
  sink->reportedGaps = gaps;
  sink->reportedLongGaps = longGaps;
  std::fprintf(stderr,
               "zolva-vad-sink: skipped graph cycles made up with silence: %llu gaps, %llu frames; %llu gaps too "
               "long to make up; %llu quanta, %llu frames written, %llu empty cycles\n",
               (unsigned long long)gaps, (unsigned long long)sink->filledFrames.load(), (unsigned long long)longGaps,
               (unsigned long long)sink->quanta.load(), (unsigned long long)sink->frames.load(),
               (unsigned long long)sink->emptyCycles.load());
}

void onWatchdog(void* data, std::uint64_t) {
  auto* sink = static_cast<Sink*>(data);
  // The object under the ring's mapping: a shrink is reported (and the ring not written until it is
  // whole again), the ring mapped again once it is.
  std::string change;
  if (sink->mapping && sink->mapping->check(&change)) std::fprintf(stderr, "zolva-vad-sink: %s\n", change.c_str());
  reportGaps(sink);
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

}  // namespace

bool openRing(const std::string& name, platform::VadRingMapping* mapping, std::string* why) {
  return mapping->open(name, platform::VadRingMapping::Role::Writer, why);
}

bool validRingName(const std::string& name) {
  return name.size() >= 2 && name.size() <= 255 && name[0] == '/' && name.find('/', 1) == std::string::npos;
}

int startSink(Sink* sink, pw_core* core, pw_loop* mainLoop, int channels) {
  sink->channels = channels;
  sink->mainLoop = mainLoop;
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_CLASS, "Audio/Sink",
                        PW_KEY_NODE_NAME, platform::kVadDeviceUID, PW_KEY_NODE_DESCRIPTION, platform::kVadDeviceName,
                        PW_KEY_NODE_ALWAYS_PROCESS, "true", "node.pause-on-idle", "false",
                        // Never the session manager's own choice of default output: only the processor makes it the
                        // default, while it runs.
                        PW_KEY_PRIORITY_SESSION, "1", PW_KEY_PRIORITY_DRIVER, "1", nullptr);
  pw_properties_setf(props, PW_KEY_AUDIO_CHANNELS, "%d", channels);
  sink->stream = pw_stream_new(core, platform::kVadDeviceUID, props);
  if (!sink->stream) {
    const int error = errno;
    std::fprintf(stderr, "zolva-vad-sink: cannot create the stream (%s)\n", std::strerror(error));
    return -error;
  }
  pw_stream_add_listener(sink->stream, &sink->streamListener, &kStreamEvents, sink);
  sink->rateEvent = pw_loop_add_event(mainLoop, onRateEvent, sink);
  const int connected = connectStream(sink, 0);
  if (connected < 0) {
    std::fprintf(stderr, "zolva-vad-sink: cannot connect the stream (%s)\n", std::strerror(-connected));
    return connected;
  }
  sink->watchdog = pw_loop_add_timer(mainLoop, onWatchdog, sink);
  // A tenth of a second: the watchdog's 250 ms and the reports need no finer step, and an idle
  // sink wakes no more often than that.
  timespec period{0, 100 * 1000000L};
  pw_loop_update_timer(mainLoop, sink->watchdog, &period, &period, false);
  return 0;
}

void stopSink(Sink* sink, bool streamGone) {
  if (!sink->stream) return;
  // Stop the real-time writer before writing from here: one writer at a time.
  sink->stopping.store(true);
  while (sink->inProcess.load() != 0) ::sched_yield();
  linger(sink);
  // A gap made up since the watchdog's last look is reported too: every one is, before the sink goes.
  reportGaps(sink);
  std::fprintf(stderr,
               "zolva-vad-sink: stopped after %llu quanta, %llu frames, %llu empty cycles, %llu gaps made up "
               "(%llu frames), %llu too long\n",
               (unsigned long long)sink->quanta.load(), (unsigned long long)sink->frames.load(),
               (unsigned long long)sink->emptyCycles.load(), (unsigned long long)sink->gaps.load(),
               (unsigned long long)sink->filledFrames.load(), (unsigned long long)sink->longGaps.load());
  if (sink->watchdog) pw_loop_destroy_source(sink->mainLoop, sink->watchdog);
  if (sink->rateEvent) pw_loop_destroy_source(sink->mainLoop, sink->rateEvent);
  sink->watchdog = sink->rateEvent = nullptr;
  if (!streamGone) pw_stream_destroy(sink->stream);
  sink->stream = nullptr;
}

}  // namespace vadsink
