#ifndef ZDSP_COEFFICIENTS_H
#define ZDSP_COEFFICIENTS_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_iir.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The built-in decimation/interpolation chains that split a signal into a full-rate and a
 * low-rate branch, the round-trip low-pass of a chain with its complementary high-pass, and the
 * parametric biquad design.
 *
 * Decimation runs a chain's stages in order (stage 0 at the full rate); interpolation runs them in
 * reverse order with the same taps. Each stage filter is a symmetric low-pass whose taps sum to
 * about the square root of its factor, so a decimation and the matching zero-inserting
 * interpolation have unit gain together.
 */

#define ZDSP_COEFFICIENTS_NUM_SETS 5
#define ZDSP_COEFFICIENTS_MAX_STAGES 2

typedef struct zdsp_coefficient_stage {
  const float* taps; /* natural order, odd-length design padded with trailing zeros */
  int32_t num_taps;
  int32_t factor;
} zdsp_coefficient_stage;

typedef struct zdsp_coefficient_set {
  int32_t num_stages;
  zdsp_coefficient_stage stages[ZDSP_COEFFICIENTS_MAX_STAGES];
  int32_t delay; /* one-way delay d of the decimation path, full-rate samples */
} zdsp_coefficient_set;

/* The chain at index 0..4; null for any other index. */
const zdsp_coefficient_set* zdsp_coefficients_get(int index);
/* Product of the stage factors; 1 for an index without stages (outside 0..4). */
int zdsp_coefficients_factor(int index);
/* Round-trip delay 2d in full-rate samples; 0 outside 0..4. */
int zdsp_coefficients_delay(int index);

/*
 * Design tools: they run the filters they build, so the allocator must hand out real memory (the
 * heap allocator, or an auto allocator); the safe space of a measuring pass is refused with 2.
 * Results are persistent blocks of the allocator.
 */

/* Impulse response of a decimate-then-interpolate round trip through the chain: 4d + 1 taps,
 * centred on 2d. 0; 3 for an unknown index or null outputs; 2 for memory; a filter's status. */
int zdsp_coefficients_create_lp_filter(zdsp_allocator* allocator, float** out, int* out_count, int index);
/* The complementary high-pass of the round trip, the same length. */
int zdsp_coefficients_create_hp_filter_direct(zdsp_allocator* allocator, float** out, int* out_count, int index);
/* Complementary high-pass of a given low-pass: every tap negated, 1.0 added where the low-pass is
 * largest (its first such position). */
int zdsp_coefficients_create_hp_filter(zdsp_allocator* allocator, float** out, const float* low_pass, int count);

/* Kinds of zdsp_param_iir_set. */
enum {
  ZDSP_PARAM_IIR_NONE = 0,
  ZDSP_PARAM_IIR_PEAK = 1,
  ZDSP_PARAM_IIR_HIGH_PASS = 2,
  ZDSP_PARAM_IIR_LOW_PASS = 3,
  ZDSP_PARAM_IIR_HIGH_SHELF = 4,
  ZDSP_PARAM_IIR_LOW_SHELF = 5
};

/* One biquad from the cookbook formulas, normalised to a0 = 1. Kind 0 and unknown kinds leave the
 * section untouched. The pass filters scale their numerator by the gain; the peak and shelves
 * use A = 10^(gain / 40). */
void zdsp_param_iir_set(int kind, zdsp_iir_section* section, float sample_rate, float frequency, float gain_db,
                        float q);

#ifdef __cplusplus
}
#endif

#endif
