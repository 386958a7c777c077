/*
 * Multiplies split-complex spectra bin by bin and adds the products to an accumulator.
 * zdsp_fdl_mac_select picks the eight-lane AVX2/FMA loop or the four-lane portable one at run
 * time; both take the same arguments and layout. The two interleaving helpers convert between (re,
 * im) pairs and that layout.
 */
#include "zdsp_fdl_mac.h"

#include <string.h>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define ZDSP_FDL_X86 1
#include <immintrin.h>
#endif

/* Four lanes: what every target of the library has natively. */
typedef float zdsp_fdl_v4 __attribute__((vector_size(16)));

/* memcpy allows any float address; dereferencing a vector pointer would require 16-byte alignment. */
static inline zdsp_fdl_v4 load4(const float* p) {
  zdsp_fdl_v4 v;
  memcpy(&v, p, sizeof(v));
  return v;
}

static inline void store4(float* p, zdsp_fdl_v4 v) { memcpy(p, &v, sizeof(v)); }

/* Up to four partitions per pass over the bins: the accumulator is read and written once for
 * all of them. */
void zdsp_fdl_mac_portable(float* acc, const float* const* x, const float* const* h, int count,
                           int bins, int init) {
  float* acc_re = acc;
  float* acc_im = acc + bins;
  /* An empty sum must still clear the accumulator when init is set; otherwise its contents stay. */
  if (count <= 0) {
    if (init) memset(acc, 0, 2 * (size_t)bins * sizeof(float));
    return;
  }
  for (int j = 0; j < count; j += 4) {
    const int m = count - j < 4 ? count - j : 4;
    /* Only the first pass may ignore old contents. With count 6 and init, j = 0 starts from zero,
       and j = 4 reloads that result and adds the last two partitions. */
    const int fresh = init && j == 0;
    for (int k = 0; k < bins; k += 4) {
      zdsp_fdl_v4 sr = {0, 0, 0, 0};
      zdsp_fdl_v4 si = sr;
      if (!fresh) {
        sr = load4(acc_re + k);
        si = load4(acc_im + k);
      }
      for (int q = j; q < j + m; ++q) {
        const zdsp_fdl_v4 xr = load4(x[q] + k), xi = load4(x[q] + bins + k);
        const zdsp_fdl_v4 hr = load4(h[q] + k), hi = load4(h[q] + bins + k);
        /* For x = 1+2i and h = 3+4i, sr gains 3 - 8 = -5 and si gains 4 + 6 = 10. */
        sr += xr * hr - xi * hi;
        si += xr * hi + xi * hr;
      }
      store4(acc_re + k, sr);
      store4(acc_im + k, si);
    }
  }
}

#ifdef ZDSP_FDL_X86
__attribute__((target("avx2,fma"))) static void mac_avx2(float* acc, const float* const* x,
                                                          const float* const* h, int count,
                                                          int bins, int init) {
  float* acc_re = acc;
  float* acc_im = acc + bins;
  if (count <= 0) {
    if (init) memset(acc, 0, 2 * (size_t)bins * sizeof(float));
    return;
  }
  for (int j = 0; j < count; j += 4) {
    const int m = count - j < 4 ? count - j : 4;
    const int fresh = init && j == 0;
    /* Eight bins per step: with any other multiple, the last real-half access would spill into the
       imaginary half. */
    for (int k = 0; k < bins; k += 8) {
      __m256 sr, si;
      if (fresh) {
        sr = _mm256_setzero_ps();
        si = _mm256_setzero_ps();
      } else {
        sr = _mm256_loadu_ps(acc_re + k);
        si = _mm256_loadu_ps(acc_im + k);
      }
      for (int q = j; q < j + m; ++q) {
        const __m256 xr = _mm256_loadu_ps(x[q] + k), xi = _mm256_loadu_ps(x[q] + bins + k);
        const __m256 hr = _mm256_loadu_ps(h[q] + k), hi = _mm256_loadu_ps(h[q] + bins + k);
        sr = _mm256_fmadd_ps(xr, hr, sr);
        sr = _mm256_fnmadd_ps(xi, hi, sr);
        si = _mm256_fmadd_ps(xr, hi, si);
        si = _mm256_fmadd_ps(xi, hr, si);
      }
      _mm256_storeu_ps(acc_re + k, sr);
      _mm256_storeu_ps(acc_im + k, si);
    }
  }
}
#endif

zdsp_fdl_mac_fn zdsp_fdl_mac_select(void) {
#ifdef ZDSP_FDL_X86
  __builtin_cpu_init();
  /* Both features are tested because mac_avx2 is compiled to use both. */
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return mac_avx2;
#endif
  return zdsp_fdl_mac_portable;
}

/* Slots from bins to padded are not written. With bins 5 and padded 8, the imaginary half starts
   at split[8] and split[5..7] keep their old values. */
void zdsp_fdl_deinterleave(float* split, const float* interleaved, int bins, int padded) {
  float* re = split;
  float* im = split + padded;
  for (int k = 0; k < bins; ++k) {
    re[k] = interleaved[2 * k];
    im[k] = interleaved[2 * k + 1];
  }
}

void zdsp_fdl_interleave(float* interleaved, const float* split, int bins, int padded) {
  const float* re = split;
  const float* im = split + padded;
  for (int k = 0; k < bins; ++k) {
    interleaved[2 * k] = re[k];
    interleaved[2 * k + 1] = im[k];
  }
}
