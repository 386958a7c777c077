/* Complex kernels over interleaved (re, im) pairs: four pairs per step, split into real and
 * imaginary vectors, then one pair at a time; every lane does the scalar arithmetic. */
#include <math.h>

#include "zdsp/zdsp_vector.h"
#include "zdsp_simd.h"

/* Complex addition works on each component alone, so n pairs are simply 2n floats. */
void zdsp_complex_add(float* dst, const float* a, const float* b, uint32_t n) { zdsp_vector_add(dst, a, b, 2 * n); }

/* Both operands are loaded before the store, so dst may be a or b. The scalar tail needs its four
   locals for the same reason: writing the real part first would otherwise spoil the imaginary one.
   Example: (1 + 2i)(3 + 4i) gives 3 - 8 = -5 and 4 + 6 = 10. */
void zdsp_complex_mul(float* dst, const float* a, const float* b, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    zdsp_v4 ar, ai, br, bi;
    zdsp_v4_load_pairs(a + 2 * i, &ar, &ai);
    zdsp_v4_load_pairs(b + 2 * i, &br, &bi);
    zdsp_v4_store_pairs(dst + 2 * i, ar * br - ai * bi, ar * bi + ai * br);
  }
  for (; i < n; ++i) {
    float ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
    dst[2 * i] = ar * br - ai * bi;
    dst[2 * i + 1] = ar * bi + ai * br;
  }
}

void zdsp_complex_div(float* dst, const float* a, const float* b, uint32_t n) {
  uint32_t i = 0;
  const zdsp_v4 one = zdsp_v4_set1(1.0f);
  for (; i + 4 <= n; i += 4) {
    zdsp_v4 ar, ai, br, bi;
    zdsp_v4_load_pairs(a + 2 * i, &ar, &ai);
    zdsp_v4_load_pairs(b + 2 * i, &br, &bi);
    /* One reciprocal serves both parts in place of two divisions. For a zero b and finite a it is
       infinite while the numerators are zero, so both parts come out as NaN. */
    zdsp_v4 inv = one / (br * br + bi * bi);
    zdsp_v4_store_pairs(dst + 2 * i, (ar * br + ai * bi) * inv, (ai * br - ar * bi) * inv);
  }
  for (; i < n; ++i) {
    float ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
    float inv = 1.0f / (br * br + bi * bi);
    dst[2 * i] = (ar * br + ai * bi) * inv;
    dst[2 * i + 1] = (ai * br - ar * bi) * inv;
  }
}

void zdsp_complex_mac(float* acc, const float* a, const float* b, uint32_t n) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    zdsp_v4 ar, ai, br, bi, cr, ci;
    zdsp_v4_load_pairs(a + 2 * i, &ar, &ai);
    zdsp_v4_load_pairs(b + 2 * i, &br, &bi);
    zdsp_v4_load_pairs(acc + 2 * i, &cr, &ci);
    /* The product is formed before it is added to the accumulator, the same order of operations as
       in the scalar tail. */
    zdsp_v4_store_pairs(acc + 2 * i, cr + (ar * br - ai * bi), ci + (ar * bi + ai * br));
  }
  for (; i < n; ++i) {
    float ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
    acc[2 * i] += ar * br - ai * bi;
    acc[2 * i + 1] += ar * bi + ai * br;
  }
}

void zdsp_complex_mul_scalar(float* dst, uint32_t n, float s) { zdsp_vector_mul_scalar_inplace(dst, 2 * n, s); }

/* Takes n pairs but writes n floats: (3, 4) becomes 5. Running in place works because index i
   never passes the pair being read. */
void zdsp_complex_abs(float* dst, const float* a, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    float re = a[2 * i], im = a[2 * i + 1];
    dst[i] = sqrtf(re * re + im * im);
  }
}
