#ifndef ZDSP_IIR_H
#define ZDSP_IIR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2); 20 bytes, the blob layout. */
typedef struct zdsp_iir_section {
  float a1, a2, b0, b1, b2;
} zdsp_iir_section;

/* H(z) = (b0 + b1 z^-1) / (1 + a1 z^-1 + a2 z^-2); 16 bytes, the FIIR blob layout. */
typedef struct zdsp_piir_section {
  float a1, a2, b0, b1;
} zdsp_piir_section;

/* A section as the cascade runs it: negated feedback and numerator normalised by b0. */
typedef struct zdsp_iir_stored_section {
  float neg_a1, neg_a2, b1_over_b0, b2_over_b0;
} zdsp_iir_stored_section;

typedef struct zdsp_iir_coefficients {
  zdsp_iir_stored_section* sections;
  float* gains; /* b0 of each section */
  int32_t num_sections;
  float total_gain; /* product of the section gains */
  int32_t max_sections;
} zdsp_iir_coefficients;

/* Biquad cascade (type id 12). */
typedef struct zdsp_iir_filter {
  const zdsp_filter_ops* ops;
  zdsp_iir_coefficients* coefficients;
  float* state; /* w1, w2 per section */
  float anti_denormal;
  int32_t max_sections;
} zdsp_iir_filter;

typedef struct zdsp_piir_filter_section {
  float a1, a2, b0, b1;
  float s1, s2;
} zdsp_piir_filter_section;

/* Sum of second-order sections with first-order numerators (type id 16). */
typedef struct zdsp_piir_filter {
  const zdsp_filter_ops* ops;
  zdsp_piir_filter_section* sections;
  int32_t num_sections;
  float anti_denormal;
  int32_t max_sections;
} zdsp_piir_filter;

/* Added to every input sample, with its sign flipped after each call, so that the recursions
 * never decay into denormals. */
#define ZDSP_ANTI_DENORMAL 1e-20f

void zdsp_iir_coefficients_alloc(zdsp_allocator* allocator, zdsp_iir_coefficients** out, int max_sections);
/* Null sections: pass-through sections. 3 for a count above the allocated maximum. */
int zdsp_iir_coefficients_init(zdsp_iir_coefficients* coefficients, const zdsp_iir_section* sections, int count);
int zdsp_iir_coefficients_update(zdsp_iir_coefficients* coefficients, const zdsp_iir_section* section, int index);
int zdsp_iir_coefficients_num_of_sections(const zdsp_iir_coefficients* coefficients, int* count);
/* With gain: {a1, a2, 1, b1/b0, b2/b0} and gain b0; without: {a1, a2, b0, b1, b2}. */
int zdsp_iir_coefficients_get_section(const zdsp_iir_coefficients* coefficients, int index, zdsp_iir_section* section,
                                      float* gain);
void zdsp_iir_section_scale(zdsp_iir_section* section, float factor);

void zdsp_iir_filter_alloc(zdsp_allocator* allocator, zdsp_iir_filter** out, int max_sections);
/* 3 when the coefficients hold more sections than the filter was allocated for. */
int zdsp_iir_filter_init(zdsp_iir_filter* filter, zdsp_iir_coefficients* coefficients);
int zdsp_iir_filter_get_id(zdsp_filter* filter);
int zdsp_iir_filter_flush(zdsp_filter* filter);
int zdsp_iir_filter_process(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination,
                            int frames, int mode);

void zdsp_piir_filter_alloc(zdsp_allocator* allocator, zdsp_piir_filter** out, int max_sections);
/* 3 for a count above the allocated maximum or null sections with a positive count. */
int zdsp_piir_filter_init(zdsp_piir_filter* filter, const zdsp_piir_section* sections, int count);
int zdsp_piir_filter_get_id(zdsp_filter* filter);
int zdsp_piir_filter_flush(zdsp_filter* filter);
int zdsp_piir_filter_process(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination,
                             int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
