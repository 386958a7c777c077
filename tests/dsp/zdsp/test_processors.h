// Small processors for the structure suites: an integer delay per channel (0 is a pass-through)
// that reports a chosen latency, and one that escapes on every call.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "zdsp/zdsp.h"

namespace zdsp_test {

// Output c = input (c mod inputs) delayed by `delay` samples, for any channel and frame count.
// Its history lives in the record, so it needs no allocator and must not be copied.
struct DelayProcessor {
  const zdsp_processor_ops* ops;
  int delay = 0;
  int latency = 0;
  int flushes = 0;
  int calls = 0;
  int last_frames = 0;
  int last_inputs = 0;
  static constexpr int kMaxChannels = 8;
  std::vector<std::vector<float>> history;  // per output, a ring of the last `delay` inputs
  std::vector<int> positions;

  explicit DelayProcessor(int d = 0, int reported_latency = 0);
  DelayProcessor(const DelayProcessor&) = delete;
  DelayProcessor& operator=(const DelayProcessor&) = delete;
  zdsp_processor* get() { return reinterpret_cast<zdsp_processor*>(this); }

  static int id(zdsp_processor*) { return 90; }
  static int lat(zdsp_processor* p) { return reinterpret_cast<DelayProcessor*>(p)->latency; }
  static int flush(zdsp_processor* p) {
    auto* self = reinterpret_cast<DelayProcessor*>(p);
    self->flushes++;
    for (auto& h : self->history) std::fill(h.begin(), h.end(), 0.0f);
    std::fill(self->positions.begin(), self->positions.end(), 0);
    return 0;
  }
  // Sample by sample through a ring per output; nothing is allocated while processing.
  static int process(zdsp_processor* p, zdsp_context*, float* const* in, int nin, float* const* out, int nout,
                     int frames, int mode) {
    auto* self = reinterpret_cast<DelayProcessor*>(p);
    self->calls++;
    self->last_frames = frames;
    self->last_inputs = nin;
    for (int c = 0; c < nout && c < kMaxChannels; ++c) {
      const float* src = in[c % nin];
      auto& ring = self->history[c];
      int& pos = self->positions[c];
      for (int f = 0; f < frames; ++f) {
        float y = src[f];
        if (self->delay > 0) {
          std::swap(y, ring[pos]);
          pos = (pos + 1) % self->delay;
        }
        if (mode == ZDSP_MODE_WRITE) out[c][f] = y;
        if (mode == ZDSP_MODE_ADD) out[c][f] += y;
      }
    }
    return 0;
  }
};

inline const zdsp_processor_ops kDelayOps = {DelayProcessor::id, DelayProcessor::lat, DelayProcessor::flush,
                                             DelayProcessor::process, nullptr};
inline DelayProcessor::DelayProcessor(int d, int reported_latency)
    : ops(&kDelayOps),
      delay(d),
      latency(reported_latency),
      history(kMaxChannels, std::vector<float>(d, 0.0f)),
      positions(kMaxChannels, 0) {}

// Escapes with `code` on every process call.
struct EscapingProcessor {
  const zdsp_processor_ops* ops;
  int code;
  static int id(zdsp_processor*) { return 91; }
  static int lat(zdsp_processor*) { return 0; }
  static int flush(zdsp_processor*) { return 0; }
  static int process(zdsp_processor* p, zdsp_context* context, float* const*, int, float* const*, int, int, int) {
    zdsp_context_longjmp_fmt(context, reinterpret_cast<EscapingProcessor*>(p)->code, "test escape");
    return reinterpret_cast<EscapingProcessor*>(p)->code;
  }
};
inline const zdsp_processor_ops kEscapingOps = {EscapingProcessor::id, EscapingProcessor::lat, EscapingProcessor::flush,
                                                EscapingProcessor::process, nullptr};

// Allocation callback that hands out the processor given as user pointer.
inline void provideProcessor(zdsp_allocator*, zdsp_processor** p, void* user) {
  *p = static_cast<zdsp_processor*>(user);
}

}  // namespace zdsp_test
