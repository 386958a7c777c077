/*
 * Multiplies and accumulates spectra held in split form, real parts first and imaginary parts
 * after them, and converts between that form and interleaved (re, im) pairs. Two real signals can
 * share one complex transform: zip packs them as real and imaginary parts, split_pair separates
 * the transformed result into their two spectra, join_pair merges two spectra for the way back,
 * and unzip takes the signals apart again. A selector picks the multiply routine that suits the
 * running processor.
 */
#include "zdsp_fdl_mac.h"

#include "zdsp_simd.h"

#include <string.h>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define ZDSP_FDL_X86 1
#include <immintrin.h>
#endif

/* Up to four partitions per pass over the bins: the accumulator is read and written once for
 * all of them. */
void zdsp_fdl_mac_portable(float* acc, const float* const* x, const float* const* h, int count, int bins, int init) {
  /* The imaginary parts start right after bins real ones. The loop over k has no scalar tail, so
     bins must be a multiple of 4. */
  float* acc_re = acc;
  float* acc_im = acc + bins;
  if (count <= 0) {
    if (init) memset(acc, 0, 2 * (size_t)bins * sizeof(float));
    return;
  }
  for (int j = 0; j < count; j += 4) {
    const int m = count - j < 4 ? count - j : 4;
    /* The first group alone may start from zero; later groups must read back what it stored. With
       count = 6 and init set, partitions 0..3 overwrite acc, then 4 and 5 add to it. */
    const int fresh = init && j == 0;
    for (int k = 0; k < bins; k += 4) {
      zdsp_v4 sr = {0, 0, 0, 0};
      zdsp_v4 si = sr;
      if (!fresh) {
        sr = zdsp_v4_load(acc_re + k);
        si = zdsp_v4_load(acc_im + k);
      }
      for (int q = j; q < j + m; ++q) {
        const zdsp_v4 xr = zdsp_v4_load(x[q] + k), xi = zdsp_v4_load(x[q] + bins + k);
        const zdsp_v4 hr = zdsp_v4_load(h[q] + k), hi = zdsp_v4_load(h[q] + bins + k);
        sr += xr * hr - xi * hi;
        si += xr * hi + xi * hr;
      }
      zdsp_v4_store(acc_re + k, sr);
      zdsp_v4_store(acc_im + k, si);
    }
  }
}

#ifdef ZDSP_FDL_X86
/* Groups partitions like the portable routine but takes eight bins per step, so bins must be a
   multiple of 8; with 12, the second step would run from the real half into the imaginary one.
   Fused operations round once, so the last bits can differ from the portable result. */
__attribute__((target("avx2,fma"))) static void mac_avx2(float* acc, const float* const* x, const float* const* h,
                                                         int count, int bins, int init) {
  float* acc_re = acc;
  float* acc_im = acc + bins;
  if (count <= 0) {
    if (init) memset(acc, 0, 2 * (size_t)bins * sizeof(float));
    return;
  }
  for (int j = 0; j < count; j += 4) {
    const int m = count - j < 4 ? count - j : 4;
    const int fresh = init && j == 0;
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
  /* Both features are tested because mac_avx2 is built for both; a processor lacking either could
     fault on its instructions. */
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return mac_avx2;
#endif
  return zdsp_fdl_mac_portable;
}

static inline zdsp_v4 reverse4(zdsp_v4 v) { return ZDSP_SHUFFLE2(v, v, 3, 2, 1, 0); }

void zdsp_fdl_zip(float* z, const float* a, const float* b, int n) {
  const zdsp_v4 zero = zdsp_v4_set1(0.0f);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    /* A null input counts as zeros, so a single signal can be packed without a partner. */
    zdsp_v4_store_pairs(z + 2 * i, a != NULL ? zdsp_v4_load(a + i) : zero, b != NULL ? zdsp_v4_load(b + i) : zero);
  }
  for (; i < n; ++i) {
    z[2 * i] = a != NULL ? a[i] : 0.0f;
    z[2 * i + 1] = b != NULL ? b[i] : 0.0f;
  }
}

void zdsp_fdl_unzip(float* a, float* b, const float* z, int n, int add) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    zdsp_v4 re, im;
    zdsp_v4_load_pairs(z + 2 * i, &re, &im);
    /* A null output is skipped. With add set the values are summed onto what the array holds, so
       it must already contain valid samples. */
    if (a != NULL) zdsp_v4_store(a + i, add ? zdsp_v4_load(a + i) + re : re);
    if (b != NULL) zdsp_v4_store(b + i, add ? zdsp_v4_load(b + i) + im : im);
  }
  for (; i < n; ++i) {
    if (a != NULL) a[i] = add ? a[i] + z[2 * i] : z[2 * i];
    if (b != NULL) b[i] = add ? b[i] + z[2 * i + 1] : z[2 * i + 1];
  }
}

/* A[k] = (Z[k] + conj Z[n-k]) / 2, B[k] = (Z[k] - conj Z[n-k]) / 2i. */
static inline void split_one(float* a, float* b, const float* z, int n, int padded, int k) {
  /* Bin 0 mirrors itself, as index n would lie past the end. With n = 8, bin 1 pairs with bin 7,
     and bin 4 with itself, which makes its imaginary parts zero. */
  const int m = k == 0 ? 0 : n - k;
  const float zr = z[2 * k], zi = z[2 * k + 1], wr = z[2 * m], wi = z[2 * m + 1];
  a[k] = 0.5f * (zr + wr);
  a[padded + k] = 0.5f * (zi - wi);
  b[k] = 0.5f * (zi + wi);
  b[padded + k] = 0.5f * (wr - zr);
}

/* Writes bins 0..n/2, so padded must be at least n/2 + 1 to keep real and imaginary parts apart.
   The outputs must not overlap z, whose mirror bins are still read after the first stores. */
void zdsp_fdl_split_pair(float* a, float* b, const float* z, int n, int padded) {
  const int half = n / 2;
  const zdsp_v4 h = zdsp_v4_set1(0.5f);
  split_one(a, b, z, n, padded, 0);
  int k = 1;
  /* k .. k+3 against n-k-3 .. n-k, read as one block and reversed */
  for (; k + 4 <= half; k += 4) {
    zdsp_v4 zr, zi, wr, wi;
    zdsp_v4_load_pairs(z + 2 * k, &zr, &zi);
    /* For n = 16 and k = 1 this loads bins 12..15; once reversed, lane 0 holds bin 15, the mirror
       of bin 1. */
    zdsp_v4_load_pairs(z + 2 * (n - k - 3), &wr, &wi);
    wr = reverse4(wr);
    wi = reverse4(wi);
    zdsp_v4_store(a + k, h * (zr + wr));
    zdsp_v4_store(a + padded + k, h * (zi - wi));
    zdsp_v4_store(b + k, h * (zi + wi));
    zdsp_v4_store(b + padded + k, h * (wr - zr));
  }
  for (; k <= half; ++k) split_one(a, b, z, n, padded, k);
}

/* Undoes split_pair, with no factor because the halving happened there. Bins above n/2 are rebuilt
   from their mirrors, as the spectrum of a real signal is conjugate symmetric. With n = 16, bins
   0..8 are read directly, 9..12 come from 7..4 and 13..15 from 3..1. */
void zdsp_fdl_join_pair(float* z, const float* a, const float* b, int n, int padded) {
  const int half = n / 2;
  const float* ar = a;
  const float* ai = a + padded;
  const float* br = b;
  const float* bi = b + padded;
  int k = 0;
  /* Z[k] = A[k] + i B[k] for k <= n/2 */
  for (; k + 4 <= half + 1; k += 4) {
    zdsp_v4 are = zdsp_v4_load(ar + k), aim = zdsp_v4_load(ai + k);
    zdsp_v4 bre = zdsp_v4_load(br + k), bim = zdsp_v4_load(bi + k);
    zdsp_v4_store_pairs(z + 2 * k, are - bim, aim + bre);
  }
  for (; k <= half; ++k) {
    z[2 * k] = ar[k] - bi[k];
    z[2 * k + 1] = ai[k] + br[k];
  }
  /* Z[k] = conj A[n-k] + i conj B[n-k] above */
  for (; k + 4 <= n; k += 4) {
    const int m = n - k - 3; /* n-k-3 .. n-k, reversed */
    zdsp_v4 are = reverse4(zdsp_v4_load(ar + m)), aim = reverse4(zdsp_v4_load(ai + m));
    zdsp_v4 bre = reverse4(zdsp_v4_load(br + m)), bim = reverse4(zdsp_v4_load(bi + m));
    zdsp_v4_store_pairs(z + 2 * k, are + bim, bre - aim);
  }
  for (; k < n; ++k) {
    const int m = n - k;
    z[2 * k] = ar[m] + bi[m];
    z[2 * k + 1] = br[m] - ai[m];
  }
}

/* With bins = 5 and padded = 8, real parts fill 0..4 and imaginary parts 8..12; the gaps keep
   their old contents. */
void zdsp_fdl_deinterleave(float* split, const float* interleaved, int bins, int padded) {
  float* re = split;
  float* im = split + padded;
  int k = 0;
  for (; k + 4 <= bins; k += 4) {
    zdsp_v4 r, i;
    zdsp_v4_load_pairs(interleaved + 2 * k, &r, &i);
    zdsp_v4_store(re + k, r);
    zdsp_v4_store(im + k, i);
  }
  for (; k < bins; ++k) {
    re[k] = interleaved[2 * k];
    im[k] = interleaved[2 * k + 1];
  }
}

/* Reads bins values from each half and skips the padding, so whatever a whole-vector step left
   there does not reach the output. */
void zdsp_fdl_interleave(float* interleaved, const float* split, int bins, int padded) {
  const float* re = split;
  const float* im = split + padded;
  int k = 0;
  for (; k + 4 <= bins; k += 4) {
    zdsp_v4_store_pairs(interleaved + 2 * k, zdsp_v4_load(re + k), zdsp_v4_load(im + k));
  }
  for (; k < bins; ++k) {
    interleaved[2 * k] = re[k];
    interleaved[2 * k + 1] = im[k];
  }
}
