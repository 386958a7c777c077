// Helpers for the processor suites: channel buffers, a guarded process call and reference
// convolution.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "zdsp/zdsp.h"
#include "zdsp_test_util.h"

namespace zdsp_test {

// The library's one-pass heap allocator, freed with the object.
class Heap {
 public:
  Heap() { m_allocator = zdsp_malloc_allocator_init(0, &m_heap); }
  ~Heap() { zdsp_malloc_allocator_free(&m_heap); }
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  zdsp_allocator* get() { return m_allocator; }
  bool good() const { return zdsp_allocator_good(m_allocator); }

 private:
  zdsp_malloc_allocator m_heap{};
  zdsp_allocator* m_allocator = nullptr;
};

// A set of channels of equal length and the pointer array a process call takes.
class Channels {
 public:
  Channels(int channels, int frames, float fill = 0.0f)
      : m_data(channels, std::vector<float>(frames, fill)), m_pointers(channels) {
    for (int c = 0; c < channels; ++c) m_pointers[c] = m_data[c].data();
  }
  float* const* ptrs() { return m_pointers.data(); }
  float* operator[](int c) { return m_data[c].data(); }
  std::vector<float>& channel(int c) { return m_data[c]; }
  int count() const { return static_cast<int>(m_data.size()); }
  void fill(float value) {
    for (auto& ch : m_data) std::fill(ch.begin(), ch.end(), value);
  }

 private:
  std::vector<std::vector<float>> m_data;
  std::vector<float*> m_pointers;
};

// One process call with an escape target; returns the escape code, 0 when none happened.
// Nothing with a destructor lives in this frame, so the jump crosses nothing it must not.
inline int process(zdsp_processor* p, float* const* in, int nin, float* const* out, int nout, int frames,
                   int mode = ZDSP_MODE_WRITE) {
  zdsp_context ctx;
  int status = ZDSP_CONTEXT_SETJMP(&ctx);
  if (status != 0) return status;
  p->ops->process(p, &ctx, in, nin, out, nout, frames, mode);
  return 0;
}

template <typename T>
inline int process(T* p, Channels& in, Channels& out, int frames, int mode = ZDSP_MODE_WRITE) {
  return process(reinterpret_cast<zdsp_processor*>(p), in.ptrs(), in.count(), out.ptrs(), out.count(), frames, mode);
}

inline int filterProcess(zdsp_filter* f, const float* src, float* dst, int frames, int mode = ZDSP_MODE_WRITE) {
  zdsp_context ctx;
  int status = ZDSP_CONTEXT_SETJMP(&ctx);
  if (status != 0) return status;
  f->ops->process(f, &ctx, src, dst, frames, mode);
  return 0;
}

// Direct convolution in double precision, the first `length` output samples.
inline std::vector<double> convolve(const std::vector<float>& x, const std::vector<float>& h, std::size_t length) {
  std::vector<double> y(length, 0.0);
  for (std::size_t n = 0; n < length; ++n) {
    double acc = 0.0;
    for (std::size_t k = 0; k < h.size() && k <= n; ++k) {
      if (n - k < x.size()) acc += static_cast<double>(h[k]) * x[n - k];
    }
    y[n] = acc;
  }
  return y;
}

// Largest |a - b| relative to the largest |b|.
template <typename A, typename B>
inline double relativeError(const A& a, const B& b) {
  double err = 0.0, ref = 0.0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    err = std::fmax(err, std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i])));
    ref = std::fmax(ref, std::fabs(static_cast<double>(b[i])));
  }
  return ref > 0.0 ? err / ref : err;
}

}  // namespace zdsp_test
