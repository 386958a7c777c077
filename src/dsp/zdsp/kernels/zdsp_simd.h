#ifndef ZDSP_SIMD_H
#define ZDSP_SIMD_H

/* 4-wide float vectors through the compiler's vector extension; loads and stores are unaligned
 * so callers may pass any float array. */
#include <stdint.h>
#include <string.h>

typedef float zdsp_v4 __attribute__((vector_size(16)));
typedef int32_t zdsp_v4i __attribute__((vector_size(16)));

static inline zdsp_v4 zdsp_v4_load(const float* p) {
  zdsp_v4 v;
  memcpy(&v, p, sizeof(v));
  return v;
}

static inline void zdsp_v4_store(float* p, zdsp_v4 v) { memcpy(p, &v, sizeof(v)); }

static inline zdsp_v4 zdsp_v4_set1(float s) {
  zdsp_v4 v = {s, s, s, s};
  return v;
}

#if defined(__clang__)
#define ZDSP_SHUFFLE2(a, b, i0, i1, i2, i3) __builtin_shufflevector((a), (b), i0, i1, i2, i3)
#else
#define ZDSP_SHUFFLE2(a, b, i0, i1, i2, i3) __builtin_shuffle((a), (b), (zdsp_v4i){i0, i1, i2, i3})
#endif

/* Four interleaved (re, im) pairs at p as separate real and imaginary vectors, and back. */
static inline void zdsp_v4_load_pairs(const float* p, zdsp_v4* re, zdsp_v4* im) {
  zdsp_v4 lo = zdsp_v4_load(p), hi = zdsp_v4_load(p + 4);
  *re = ZDSP_SHUFFLE2(lo, hi, 0, 2, 4, 6);
  *im = ZDSP_SHUFFLE2(lo, hi, 1, 3, 5, 7);
}

static inline void zdsp_v4_store_pairs(float* p, zdsp_v4 re, zdsp_v4 im) {
  zdsp_v4_store(p, ZDSP_SHUFFLE2(re, im, 0, 4, 1, 5));
  zdsp_v4_store(p + 4, ZDSP_SHUFFLE2(re, im, 2, 6, 3, 7));
}

#endif
