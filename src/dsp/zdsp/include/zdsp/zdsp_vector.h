#ifndef ZDSP_VECTOR_H
#define ZDSP_VECTOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Element-wise kernels over caller-owned arrays of 32-bit floats. Counts are element counts
 * (complex: pairs); 0 does nothing. A destination may be the very same array as a source;
 * partly overlapping arrays are not supported. Results equal the plain element loop bit for bit.
 */

void zdsp_vector_copy(float* dst, const float* src, uint32_t n);
void zdsp_vector_add(float* dst, const float* a, const float* b, uint32_t n);
void zdsp_vector_sub(float* dst, const float* a, const float* b, uint32_t n);
void zdsp_vector_mul(float* dst, const float* a, const float* b, uint32_t n);
void zdsp_vector_mul_acc(float* dst, const float* a, const float* b, uint32_t n);
void zdsp_vector_add_inplace(float* dst, const float* src, uint32_t n);
void zdsp_vector_sub_inplace(float* dst, const float* src, uint32_t n);
void zdsp_vector_mul_inplace(float* dst, const float* src, uint32_t n);
void zdsp_vector_add_scalar(float* dst, const float* src, uint32_t n, float s);
/* A scale of exactly 1.0 copies (bit for bit, NaNs included). */
void zdsp_vector_mul_scalar(float* dst, const float* src, uint32_t n, float s);
void zdsp_vector_mul_scalar_inplace(float* dst, uint32_t n, float s);
void zdsp_vector_mul_scalar_acc(float* dst, const float* src, uint32_t n, float s);
/* lo below, hi above, NaN passes through. */
void zdsp_vector_clamp(float* dst, const float* src, uint32_t n, float lo, float hi);
/* dst[i] = src[i] x g(i), g(0) = start, g(i + 1) = g(i) + step (single-precision running sum). */
void zdsp_vector_apply_ramp(float* dst, const float* src, uint32_t n, float start, float step);
void zdsp_vector_apply_ramp_acc(float* dst, const float* src, uint32_t n, float start, float step);
/* Largest absolute value; index of its first occurrence (index may be null). n = 0: 0.0, 0. */
float zdsp_vector_abs_max_index(const float* src, uint32_t n, uint32_t* index);
/* Reverses n 32-bit values in place; returns array. */
void* zdsp_reverse_in_place(void* array, uint32_t n);

/* Complex arrays: interleaved (re, im) pairs; n counts pairs. */
void zdsp_complex_add(float* dst, const float* a, const float* b, uint32_t n);
void zdsp_complex_mul(float* dst, const float* a, const float* b, uint32_t n);
/* a / b computed as (a x conj(b)) x (1 / |b|^2). */
void zdsp_complex_div(float* dst, const float* a, const float* b, uint32_t n);
void zdsp_complex_mac(float* acc, const float* a, const float* b, uint32_t n);
void zdsp_complex_mul_scalar(float* dst, uint32_t n, float s);
void zdsp_complex_abs(float* dst, const float* a, uint32_t n);

/* Scalars. */
uint32_t zdsp_next_power_of_2(uint32_t n);     /* 0 for 0 */
uint32_t zdsp_previous_power_of_2(uint32_t n); /* 0 for 0 */
int zdsp_log2u(uint32_t n);                    /* round(log2(n)), halves away from zero; 0 for 0 */
float zdsp_db_to_factor(float db);
float zdsp_factor_to_db(float factor);
int zdsp_init(void);

/* Splits text into maximal runs of non-delimiter characters; callback(user, ordinal, begin, end)
 * per run, a negative result stops with -1; returns the number of runs. */
typedef int (*zdsp_parse_callback)(void* user, int ordinal, const char* begin, const char* end);
int zdsp_parse_delimited_string(const char* text, const char* delimiters, zdsp_parse_callback callback, void* user);

/* A heap-backed matrix of doubles (rows from the C heap, zeroed); not for the audio path. */
typedef struct zdsp_matrix {
  double** rows;
  uint32_t num_rows;
  uint32_t num_columns;
} zdsp_matrix;

int zdsp_matrix_initialize(zdsp_matrix* matrix, uint32_t rows, uint32_t columns);
int zdsp_matrix_destroy(zdsp_matrix* matrix);

#ifdef __cplusplus
}
#endif

#endif
