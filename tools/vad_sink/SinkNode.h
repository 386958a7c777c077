// The virtual audio device's sink node: a PipeWire Audio/Sink stream whose every quantum is appended
// to the shared-memory ring the processor reads. It runs either in a process of its own
// (zolva-vad-sink) or inside the PipeWire server as a module (libpipewire-module-zolva-vad-sink),
// where the graph runs it on the server's own data thread and no process has to be woken for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#pragma GCC diagnostic pop

#include "platform/VadRing.h"
#include "platform/VadRingMapping.h"

namespace vadsink {

// Opens (creating it when missing) and maps the ring `name` for writing, locked against a second
// writer and guarded against the object shrinking under it; false with the reason in `why`.
bool openRing(const std::string& name, platform::VadRingMapping* mapping, std::string* why);

// A shared-memory object name the ring may have: "/" then 1 to 254 characters, no other "/".
bool validRingName(const std::string& name);

struct Sink {
  // The ring's mapping: its address stays; the watchdog checks the object under it, and the real-time
  // thread writes nothing while it is lost.
  platform::VadRingMapping* mapping = nullptr;
  platform::VadRing* ring = nullptr;
  int channels = 2;
  pw_loop* mainLoop = nullptr;  // where the watchdog and the rate reconnection run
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
  std::atomic<int> inProcess{0};
  std::atomic<std::uint64_t> quanta{0}, frames{0}, emptyCycles{0};
  platform::VadWriterClock clock;  // real-time thread only
  // Real-time thread only: the audio written last ends in a fade to silence; what comes next rises.
  bool fadedOut = false;
  // Graph cycles skipped and made up with silence: events, and frames written for them.
  std::atomic<std::uint64_t> gaps{0}, filledFrames{0}, longGaps{0};
  std::uint64_t reportedGaps = 0, reportedLongGaps = 0;  // main loop only
};

// Creates the sink's stream on `core` with `channels` channels and connects it; the watchdog and the
// rate reconnection run on `mainLoop`. 0, or a negative errno with the reason printed.
int startSink(Sink* sink, pw_core* core, pw_loop* mainLoop, int channels);

// Stops the real-time writer, plays the last audio out with silence paced at the stream's rate, marks
// the ring inactive and destroys the stream (unless `streamGone`: its core destroyed it already).
// Blocks for up to the linger time (about 130 ms at 48 kHz).
void stopSink(Sink* sink, bool streamGone = false);

}  // namespace vadsink
