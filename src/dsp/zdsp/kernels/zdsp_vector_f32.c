/* Element-wise float kernels: eight elements per step as two 4-wide vectors, then a scalar
 * tail. Each lane performs exactly the scalar operation, so results match the plain loop. */
#include <math.h>
#include <string.h>

#include "zdsp/zdsp_vector.h"
#include "zdsp_simd.h"

/* op acts lane by lane on the vectors and on single floats in the tail. dst may be the same array
   as a or b, but a dst shifted by a few elements against an operand would overwrite values not yet
   read. */
#define BINARY_KERNEL(name, op)                                       \
  void name(float* dst, const float* a, const float* b, uint32_t n) { \
    uint32_t i = 0;                                                   \
    for (; i + 8 <= n; i += 8) {                                      \
      zdsp_v4 x0 = zdsp_v4_load(a + i), x1 = zdsp_v4_load(a + i + 4); \
      zdsp_v4 y0 = zdsp_v4_load(b + i), y1 = zdsp_v4_load(b + i + 4); \
      zdsp_v4_store(dst + i, x0 op y0);                               \
      zdsp_v4_store(dst + i + 4, x1 op y1);                           \
    }                                                                 \
    for (; i < n; ++i) dst[i] = a[i] op b[i];                         \
  }

BINARY_KERNEL(zdsp_vector_add, +)
BINARY_KERNEL(zdsp_vector_sub, -)
BINARY_KERNEL(zdsp_vector_mul, *)

/* In place is the binary kernel with dst as its first operand: each step loads both operands
 * before it stores, so the aliasing is safe and the results are the same. */
void zdsp_vector_add_inplace(float* dst, const float* src, uint32_t n) { zdsp_vector_add(dst, dst, src, n); }
void zdsp_vector_sub_inplace(float* dst, const float* src, uint32_t n) { zdsp_vector_sub(dst, dst, src, n); }
void zdsp_vector_mul_inplace(float* dst, const float* src, uint32_t n) { zdsp_vector_mul(dst, dst, src, n); }

void zdsp_vector_copy(float* dst, const float* src, uint32_t n) {
  /* Copying an array onto itself is skipped because memcpy does not allow overlap; partly
     overlapping arrays remain the caller's duty to avoid. */
  if (n == 0 || dst == src) return;
  memcpy(dst, src, (size_t)n * sizeof(float));
}

/* Adds the products to what dst already holds, so the caller must have set dst beforehand. Product
   and sum are separate operations in the vector steps as in the tail. */
void zdsp_vector_mul_acc(float* dst, const float* a, const float* b, uint32_t n) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    zdsp_v4 p0 = zdsp_v4_load(a + i) * zdsp_v4_load(b + i);
    zdsp_v4 p1 = zdsp_v4_load(a + i + 4) * zdsp_v4_load(b + i + 4);
    zdsp_v4_store(dst + i, zdsp_v4_load(dst + i) + p0);
    zdsp_v4_store(dst + i + 4, zdsp_v4_load(dst + i + 4) + p1);
  }
  for (; i < n; ++i) dst[i] += a[i] * b[i];
}

void zdsp_vector_add_scalar(float* dst, const float* src, uint32_t n, float s) {
  zdsp_v4 v = zdsp_v4_set1(s);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    zdsp_v4_store(dst + i, zdsp_v4_load(src + i) + v);
    zdsp_v4_store(dst + i + 4, zdsp_v4_load(src + i + 4) + v);
  }
  for (; i < n; ++i) dst[i] = src[i] + s;
}

/* Unit gain becomes a plain copy, which through memcpy requires that src and dst are either the
   same array or do not overlap. */
void zdsp_vector_mul_scalar(float* dst, const float* src, uint32_t n, float s) {
  if (s == 1.0f) {
    zdsp_vector_copy(dst, src, n);
    return;
  }
  zdsp_v4 v = zdsp_v4_set1(s);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    zdsp_v4_store(dst + i, zdsp_v4_load(src + i) * v);
    zdsp_v4_store(dst + i + 4, zdsp_v4_load(src + i + 4) * v);
  }
  for (; i < n; ++i) dst[i] = src[i] * s;
}

void zdsp_vector_mul_scalar_inplace(float* dst, uint32_t n, float s) {
  if (s == 1.0f) return;
  zdsp_vector_mul_scalar(dst, dst, n, s);
}

/* Unit gain needs no products, so it becomes a plain addition. */
void zdsp_vector_mul_scalar_acc(float* dst, const float* src, uint32_t n, float s) {
  if (s == 1.0f) {
    zdsp_vector_add_inplace(dst, src, n);
    return;
  }
  zdsp_v4 v = zdsp_v4_set1(s);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    zdsp_v4 p0 = zdsp_v4_load(src + i) * v;
    zdsp_v4 p1 = zdsp_v4_load(src + i + 4) * v;
    zdsp_v4_store(dst + i, zdsp_v4_load(dst + i) + p0);
    zdsp_v4_store(dst + i + 4, zdsp_v4_load(dst + i + 4) + p1);
  }
  for (; i < n; ++i) dst[i] += src[i] * s;
}

static inline zdsp_v4 clamp4(zdsp_v4 x, zdsp_v4 lo, zdsp_v4 hi) {
  /* Comparisons with a NaN are false, so a NaN keeps its own bits. */
  zdsp_v4i below = x < lo;
  /* Each comparison gives a lane of all ones where true and all zeros where false, usable as a bit
     mask. */
  zdsp_v4i above = x > hi;
  /* These casts reinterpret the bits without converting values, so the chosen lane is passed on
     bit for bit. lo must not exceed hi: a lane both below lo and above hi would get the two
     bounds' bits mixed by the OR. */
  zdsp_v4i xi = (zdsp_v4i)x, loi = (zdsp_v4i)lo, hii = (zdsp_v4i)hi;
  zdsp_v4i r = (below & loi) | (above & hii) | (~(below | above) & xi);
  return (zdsp_v4)r;
}

void zdsp_vector_clamp(float* dst, const float* src, uint32_t n, float lo, float hi) {
  zdsp_v4 vlo = zdsp_v4_set1(lo), vhi = zdsp_v4_set1(hi);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    zdsp_v4_store(dst + i, clamp4(zdsp_v4_load(src + i), vlo, vhi));
    zdsp_v4_store(dst + i + 4, clamp4(zdsp_v4_load(src + i + 4), vlo, vhi));
  }
  for (; i < n; ++i) {
    float x = src[i];
    /* Both tests fail for a NaN here too, so it passes through as in the vector lanes. */
    dst[i] = x < lo ? lo : (x > hi ? hi : x);
  }
}

/* The gains form one sequential running sum, so they are produced in order, eight at a time,
 * and the products are taken in vectors. */
static inline void ramp_gains(float g[8], float* gain, float step) {
  /* On return *gain is the gain of the next sample, which lets the following group or the scalar
     tail carry on. Computing start + k * step instead would round differently from the running
     sum. */
  for (int k = 0; k < 8; ++k) {
    g[k] = *gain;
    *gain += step;
  }
}

/* The first sample is scaled by start itself and the last by start + (n - 1) * step, so the end
   value is not reached within the call: start 0, step 0.25 and n = 4 use 0, 0.25, 0.5 and 0.75. A
   following block continues from start + n * step. */
void zdsp_vector_apply_ramp(float* dst, const float* src, uint32_t n, float start, float step) {
  float gain = start;
  float g[8];
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    ramp_gains(g, &gain, step);
    zdsp_v4_store(dst + i, zdsp_v4_load(src + i) * zdsp_v4_load(g));
    zdsp_v4_store(dst + i + 4, zdsp_v4_load(src + i + 4) * zdsp_v4_load(g + 4));
  }
  for (; i < n; ++i) {
    dst[i] = src[i] * gain;
    gain += step;
  }
}

/* Same gain sequence as zdsp_vector_apply_ramp, but mixed into dst, so a fade-out and a fade-in
   can be summed in one buffer. */
void zdsp_vector_apply_ramp_acc(float* dst, const float* src, uint32_t n, float start, float step) {
  float gain = start;
  float g[8];
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    ramp_gains(g, &gain, step);
    zdsp_v4 p0 = zdsp_v4_load(src + i) * zdsp_v4_load(g);
    zdsp_v4 p1 = zdsp_v4_load(src + i + 4) * zdsp_v4_load(g + 4);
    zdsp_v4_store(dst + i, zdsp_v4_load(dst + i) + p0);
    zdsp_v4_store(dst + i + 4, zdsp_v4_load(dst + i + 4) + p1);
  }
  for (; i < n; ++i) {
    dst[i] += src[i] * gain;
    gain += step;
  }
}

/* Returns the largest magnitude and, if index is given, its first position: 1, -3, 3 gives 3 at
   index 1. An empty array gives 0 at index 0. A NaN after the first element is passed over, while
   one in the first place stays, because no comparison with it is true. */
float zdsp_vector_abs_max_index(const float* src, uint32_t n, uint32_t* index) {
  float best = 0.0f;
  uint32_t at = 0;
  if (n > 0) best = fabsf(src[0]);
  for (uint32_t i = 1; i < n; ++i) {
    float v = fabsf(src[i]);
    if (v > best) {
      best = v;
      at = i;
    }
  }
  if (index != NULL) *index = at;
  return best;
}

/* Swaps 32-bit elements from both ends towards the middle, leaving the centre of an odd count in
   place. Moving them as integers keeps the bits of floats intact; n counts elements, not bytes. */
void* zdsp_reverse_in_place(void* array, uint32_t n) {
  uint32_t* v = (uint32_t*)array;
  /* Also keeps n - 1 below from wrapping to a huge index when n is 0. */
  if (n <= 1) return array;
  for (uint32_t i = 0, j = n - 1; i < j; ++i, --j) {
    uint32_t t = v[i];
    v[i] = v[j];
    v[j] = t;
  }
  return array;
}
