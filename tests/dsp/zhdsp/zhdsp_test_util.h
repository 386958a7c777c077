// Helpers shared by the runtime suites and benchmarks: library set-up, an instance on the heap
// allocator, the runtime block, guarded block processing and signal measurements.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "processor_test_util.h"
#include "zhdsp/zhdsp.h"

namespace zhdsp_test {

using zdsp_test::Channels;

// Initialises the runtime library once per process (each test may run in a process of its own).
inline void ensureLibrary() {
  if (zhdsp_lib_get_current_config() == nullptr) zhdsp_lib_init(nullptr);
}

// Empties the process-wide first-error text so that the next failure's text can be read.
inline std::string takeAllocatorError(zdsp_allocator* allocator) {
  char text[ZDSP_ERROR_TEXT_SIZE];
  zdsp_allocator_get_last_error(allocator, text, sizeof text);
  return text;
}

// Channel description: groups i + 1 and full-range speakers unless given.
struct Io {
  std::vector<zhdsp_input_group> groups;
  std::vector<zhdsp_speaker_type> speakers;
  zhdsp_io_config config{};

  Io(int inputs, int outputs) : groups(inputs), speakers(outputs, ZHDSP_SPEAKER_FULL_RANGE) {
    for (int i = 0; i < inputs; ++i) groups[i] = i + 1;
    update();
  }
  Io(std::vector<zhdsp_input_group> g, std::vector<zhdsp_speaker_type> s)
      : groups(std::move(g)), speakers(std::move(s)) {
    update();
  }
  void update() {
    config.num_inputs = static_cast<int32_t>(groups.size());
    config.input_groups = groups.data();
    config.num_outputs = static_cast<int32_t>(speakers.size());
    config.speaker_types = speakers.data();
  }
};

// One zhdsp_process call on any instance; returns the escape status (0 when none happened).
inline int processBlock(zhdsp* instance, float* const* in, float* const* out, int frames) {
  zdsp_context ctx;
  int status = ZDSP_CONTEXT_SETJMP(&ctx);
  if (status != 0) return status;
  zhdsp_process(instance, &ctx, in, out, frames);
  return 0;
}

inline zhdsp_config defaultConfig() { return *zhdsp_get_default_config(); }

// The runtime block of a host, as the endpoint device derives it: the smallest power of two not
// below rate / 500.
inline int runtimeBlock(int rate) {
  int block = 1;
  while (block < rate / 500) block *= 2;
  return block;
}

// One instance built on the heap allocator (the application's way), freed with the object.
class Instance {
 public:
  Instance(const zhdsp_config& config, int inputs, int outputs, int rate, int block)
      : m_config(config), m_io(inputs, outputs), m_rate(rate), m_block(block) {
    build();
  }
  Instance(const zhdsp_config& config, Io io, int rate, int block)
      : m_config(config), m_io(std::move(io)), m_rate(rate), m_block(block) {
    m_io.update();
    build();
  }
  ~Instance() {
    if (m_instance != nullptr) zhdsp_destroy(m_instance);
    zdsp_malloc_allocator_free(&m_heap);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  zhdsp* get() const { return m_instance; }
  int allocStatus() const { return m_allocStatus; }
  int initStatus() const { return m_initStatus; }
  const std::string& error() const { return m_error; }
  bool ok() const { return m_allocStatus == 0 && m_initStatus == 0; }
  int inputs() const { return m_io.config.num_inputs; }
  int outputs() const { return m_io.config.num_outputs; }

  // One zhdsp_process call; returns the escape status (0 when none happened).
  int process(float* const* in, float* const* out, int frames) { return processBlock(m_instance, in, out, frames); }
  int process(Channels& in, Channels& out, int frames) { return process(in.ptrs(), out.ptrs(), frames); }

  // Runs a whole signal per channel through the instance in calls of `frames`.
  std::vector<std::vector<float>> run(const std::vector<std::vector<float>>& input, int frames) {
    std::size_t length = input.empty() ? 0 : input[0].size();
    std::vector<std::vector<float>> output(outputs(), std::vector<float>(length, 0.0f));
    Channels in(inputs(), frames);
    Channels out(outputs(), frames);
    for (std::size_t at = 0; at + frames <= length; at += frames) {
      for (int c = 0; c < inputs(); ++c) {
        for (int k = 0; k < frames; ++k) in[c][k] = c < static_cast<int>(input.size()) ? input[c][at + k] : 0.0f;
      }
      process(in, out, frames);
      for (int c = 0; c < outputs(); ++c) std::copy(out[c], out[c] + frames, output[c].begin() + at);
    }
    return output;
  }

 private:
  void build() {
    ensureLibrary();
    zdsp_allocator* allocator = zdsp_malloc_allocator_init(0, &m_heap);
    takeAllocatorError(allocator);
    m_allocStatus =
        zhdsp_alloc(allocator, &m_instance, &m_config, &m_io.config, m_rate, std::min(m_rate, 48000), m_block);
    if (m_allocStatus != 0) {
      m_error = takeAllocatorError(allocator);
      return;
    }
    m_initStatus = zhdsp_init(m_instance, &m_config, &m_io.config, m_rate, std::min(m_rate, 48000), m_block);
  }

  zhdsp_config m_config;
  Io m_io;
  int m_rate;
  int m_block;
  zdsp_malloc_allocator m_heap{};
  zhdsp* m_instance = nullptr;
  int m_allocStatus = -1;
  int m_initStatus = -1;
  std::string m_error;
};

inline std::vector<float> sine(std::size_t n, double frequency, double rate, double amplitude = 0.5) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * i / rate));
  return v;
}

// Largest sample-to-sample difference from index `from` on.
inline float largestStep(const std::vector<float>& v, std::size_t from = 1) {
  float largest = 0.0f;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < v.size(); ++i) {
    largest = std::max(largest, std::fabs(v[i] - v[i - 1]));
  }
  return largest;
}

// Gain in dB of a steady sine in `v` from `from` on, by correlation with the reference frequency.
inline double sineGainDb(const std::vector<float>& v, std::size_t from, double frequency, double rate,
                         double amplitude) {
  double re = 0.0, im = 0.0;
  std::size_t n = v.size() - from;
  for (std::size_t i = from; i < v.size(); ++i) {
    double phase = 2.0 * M_PI * frequency * i / rate;
    re += v[i] * std::cos(phase);
    im += v[i] * std::sin(phase);
  }
  double magnitude = 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(n);
  return 20.0 * std::log10(magnitude / amplitude);
}

}  // namespace zhdsp_test
