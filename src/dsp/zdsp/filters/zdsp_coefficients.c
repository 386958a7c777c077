/*
 * Supplies resampling filter chains by index and designs filter coefficients at setup time. A
 * static table pairs each chain's decimation stages with a delay figure, and the other chain
 * functions start from its lookup. The equivalent low-pass is measured by sending an impulse down
 * through the decimators and back up through the interpolators, and the matching high-pass is that
 * result subtracted from a unit impulse. Buffers come from the caller's allocator and nothing is
 * released here. A separate function computes second-order sections from frequency, gain and Q.
 */
#include "zdsp/zdsp_coefficients.h"

#include <math.h>
#include <string.h>

#include "zdsp/zdsp_fir.h"
#include "zdsp/zdsp_ir_tools.h"
#include "zdsp/zdsp_status.h"
#include "zdsp/zdsp_vector.h"
#include "zdsp_setup_memory.h"

#include "zdsp_resampling_stages.inc"

/* Each row holds the stage count, the stages in decimation order as taps, tap count and factor,
   then the delay figure that zdsp_coefficients_delay doubles. A one-stage chain fills its second
   slot with NULL and zeros, which the loops never reach because they stop at num_stages. */
static const zdsp_coefficient_set sets[ZDSP_COEFFICIENTS_NUM_SETS] = {
    {1, {{stage_40, 40, 2}, {NULL, 0, 0}}, 19},       {2, {{stage_16, 16, 2}, {stage_40, 40, 2}}, 45},
    {1, {{stage_304, 304, 16}, {NULL, 0, 0}}, 149},   {2, {{stage_76, 76, 4}, {stage_76, 76, 4}}, 185},
    {2, {{stage_24, 24, 4}, {stage_76, 76, 4}}, 159},
};

/* Returns a pointer into the static table, so the caller must not free it; an index outside the
   table gives NULL. */
const zdsp_coefficient_set* zdsp_coefficients_get(int index) {
  if (index < 0 || index >= ZDSP_COEFFICIENTS_NUM_SETS) return NULL;
  return &sets[index];
}

/* Multiplies the factors of the chain's stages: index 1 has two stages of 2 and gives 4, index 3
   has two of 4 and gives 16. An invalid index gives 1, the neutral factor. */
int zdsp_coefficients_factor(int index) {
  const zdsp_coefficient_set* set = zdsp_coefficients_get(index);
  int factor = 1;
  if (set != NULL) {
    for (int s = 0; s < set->num_stages; ++s) factor *= set->stages[s].factor;
  }
  return factor;
}

/* Doubles the table figure to cover the way down and the way up: index 0 gives 2 * 19 = 38 samples
   at the full rate. An invalid index gives 0. */
int zdsp_coefficients_delay(int index) {
  const zdsp_coefficient_set* set = zdsp_coefficients_get(index);
  return set == NULL ? 0 : 2 * set->delay;
}

/* The round trip runs in blocks of this size over this many samples: long enough for every
 * chain's 4d + 1 taps (at most 741). */
#define ROUND_TRIP_BLOCK 256
#define ROUND_TRIP_LENGTH 1024

/* Builds a throwaway decimator for one stage and runs the signal through it, leaving length /
   factor samples in out. The objects stay in the allocator's persistent memory after the return. */
static int run_stage_decimate(zdsp_allocator* allocator, const zdsp_coefficient_stage* stage, const float* in,
                              float* out, int length) {
  zdsp_fir_decimate_coefficients* coefficients = NULL;
  zdsp_fir_decimator* decimator = NULL;
  zdsp_fir_decimate_alloc(allocator, &decimator, stage->num_taps, stage->factor, ROUND_TRIP_BLOCK);
  zdsp_fir_decimate_coefficients_alloc(allocator, &coefficients, stage->num_taps);
  if (!zdsp_setup_block_usable(allocator, decimator) || coefficients == NULL) return ZDSP_ERR_MEMORY;
  /* The coefficients must be filled first, because the decimator's init compares their tap count
     and factor with the sizes it was allocated for. */
  int status = zdsp_fir_decimate_coefficients_init(coefficients, stage->taps, stage->num_taps, stage->factor);
  if (status == ZDSP_OK) status = zdsp_fir_decimate_init(decimator, coefficients, ROUND_TRIP_BLOCK);
  if (status == ZDSP_OK) status = zdsp_run_filter((zdsp_filter*)decimator, in, out, length, ROUND_TRIP_BLOCK);
  return status;
}

/* Counterpart of run_stage_decimate for the way up: out receives length * factor samples, so it
   must have room for the longer signal. */
static int run_stage_interpolate(zdsp_allocator* allocator, const zdsp_coefficient_stage* stage, const float* in,
                                 float* out, int length) {
  zdsp_fir_interpolate_coefficients* coefficients = NULL;
  zdsp_fir_interpolator* interpolator = NULL;
  zdsp_fir_interpolate_alloc(allocator, &interpolator, stage->num_taps, stage->factor, ROUND_TRIP_BLOCK);
  zdsp_fir_interpolate_coefficients_alloc(allocator, &coefficients, stage->num_taps);
  if (!zdsp_setup_block_usable(allocator, interpolator) || coefficients == NULL) return ZDSP_ERR_MEMORY;
  int status = zdsp_fir_interpolate_coefficients_init(coefficients, stage->taps, stage->num_taps, stage->factor);
  if (status == ZDSP_OK) status = zdsp_fir_interpolate_init(interpolator, coefficients, ROUND_TRIP_BLOCK);
  if (status == ZDSP_OK) status = zdsp_run_filter((zdsp_filter*)interpolator, in, out, length, ROUND_TRIP_BLOCK);
  return status;
}

/* Measures the whole chain's impulse response. out and out_count are written only on success, and
   the result belongs to the allocator. */
int zdsp_coefficients_create_lp_filter(zdsp_allocator* allocator, float** out, int* out_count, int index) {
  const zdsp_coefficient_set* set = zdsp_coefficients_get(index);
  if (allocator == NULL || out == NULL || out_count == NULL || set == NULL) return ZDSP_ERR_ARG;
  float* a = (float*)zdsp_alloc_persistent(allocator, ROUND_TRIP_LENGTH, sizeof(float), 1);
  float* b = (float*)zdsp_alloc_persistent(allocator, ROUND_TRIP_LENGTH, sizeof(float), 1);
  if (!zdsp_setup_block_usable(allocator, a) || !zdsp_setup_block_usable(allocator, b)) {
    return ZDSP_ERR_MEMORY;
  }
  /* With a unit impulse as input, what comes back from the round trip is the filter's own
     coefficients. */
  a[0] = 1.0f;

  int length = ROUND_TRIP_LENGTH;
  /* After each stage the buffers swap, so a holds the latest signal. For index 3 the length goes
     from 1024 to 256 to 64. */
  for (int s = 0; s < set->num_stages; ++s) {
    int status = run_stage_decimate(allocator, &set->stages[s], a, b, length);
    if (status != ZDSP_OK) return status;
    length /= set->stages[s].factor;
    float* swap = a;
    a = b;
    b = swap;
  }
  /* The stages are undone last to first, so each interpolator gets the rate its decimator produced
     and the length returns to 1024. */
  for (int s = set->num_stages - 1; s >= 0; --s) {
    int status = run_stage_interpolate(allocator, &set->stages[s], a, b, length);
    if (status != ZDSP_OK) return status;
    length *= set->stages[s].factor;
    float* swap = a;
    a = b;
    b = swap;
  }

  /* The response spans the delay on both sides of its centre: index 0 gives 2 * 38 + 1 = 77 taps. */
  const int count = 2 * zdsp_coefficients_delay(index) + 1;
  float* result = (float*)zdsp_alloc_persistent(allocator, (size_t)count, sizeof(float), 1);
  if (!zdsp_setup_block_usable(allocator, result)) return ZDSP_ERR_MEMORY;
  memcpy(result, a, (size_t)count * sizeof(float));
  *out = result;
  *out_count = count;
  return ZDSP_OK;
}

/* Forms the complement of low_pass: a unit impulse at its peak minus the filter itself, so both
   outputs add up to the input delayed by the peak position. For example 0.25, 0.5, 0.25 becomes
   -0.25, 0.5, -0.25. */
int zdsp_coefficients_create_hp_filter(zdsp_allocator* allocator, float** out, const float* low_pass, int count) {
  if (allocator == NULL || out == NULL || low_pass == NULL || count < 1) return ZDSP_ERR_ARG;
  float* result = (float*)zdsp_alloc_persistent(allocator, (size_t)count, sizeof(float), 1);
  if (!zdsp_setup_block_usable(allocator, result)) return ZDSP_ERR_MEMORY;
  /* The comparison is signed and strict, so the first of several equal maxima is taken. */
  int peak = 0;
  for (int k = 1; k < count; ++k) {
    if (low_pass[k] > low_pass[peak]) peak = k;
  }
  for (int k = 0; k < count; ++k) result[k] = -low_pass[k];
  result[peak] += 1.0f;
  *out = result;
  return ZDSP_OK;
}

int zdsp_coefficients_create_hp_filter_direct(zdsp_allocator* allocator, float** out, int* out_count, int index) {
  /* Only the output pointers need checking here; the low-pass call rejects a null allocator or a
     bad index. */
  if (out == NULL || out_count == NULL) return ZDSP_ERR_ARG;
  float* low_pass = NULL;
  int count = 0;
  int status = zdsp_coefficients_create_lp_filter(allocator, &low_pass, &count, index);
  if (status != ZDSP_OK) return status;
  status = zdsp_coefficients_create_hp_filter(allocator, out, low_pass, count);
  if (status != ZDSP_OK) return status;
  *out_count = count;
  return ZDSP_OK;
}

/* Overwrites the five coefficients of section; a null section or an unknown kind leaves everything
   as it was. sample_rate and q are divisors and must not be zero. */
void zdsp_param_iir_set(int kind, zdsp_iir_section* section, float sample_rate, float frequency, float gain_db,
                        float q) {
  if (section == NULL || kind <= ZDSP_PARAM_IIR_NONE || kind > ZDSP_PARAM_IIR_LOW_SHELF) return;
  const double w0 = 6.2831855f * (double)frequency / (double)sample_rate;
  const double cosw = cos(w0);
  const double alpha = sin(w0) / (2.0 * (double)q);
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a0 = 1.0, a1 = 0.0, a2 = 0.0;
  switch (kind) {
    case ZDSP_PARAM_IIR_PEAK: {
      /* The gain is split evenly between numerator and denominator, hence 40 and not 20: at the
         centre frequency the response is a * a. With 20 dB, a is about 3.162 and the peak gain 10;
         with 0 dB both halves are equal and the section passes the signal unchanged. */
      const double a = pow(10.0, (double)gain_db / 40.0);
      b0 = 1.0 + alpha * a;
      b1 = -2.0 * cosw;
      b2 = 1.0 - alpha * a;
      a0 = 1.0 + alpha / a;
      a1 = -2.0 * cosw;
      a2 = 1.0 - alpha / a;
      break;
    }
    case ZDSP_PARAM_IIR_HIGH_PASS:
    case ZDSP_PARAM_IIR_LOW_PASS: {
      /* Here the gain scales the numerator alone, so it is converted directly with 20. */
      const double g = pow(10.0, (double)gain_db / 20.0);
      if (kind == ZDSP_PARAM_IIR_HIGH_PASS) {
        b0 = g * (1.0 + cosw) / 2.0;
        b1 = -g * (1.0 + cosw);
      } else {
        b0 = g * (1.0 - cosw) / 2.0;
        b1 = g * (1.0 - cosw);
      }
      b2 = b0;
      a0 = 1.0 + alpha;
      a1 = -2.0 * cosw;
      a2 = 1.0 - alpha;
      break;
    }
    case ZDSP_PARAM_IIR_HIGH_SHELF:
    case ZDSP_PARAM_IIR_LOW_SHELF: {
      const double a = pow(10.0, (double)gain_db / 40.0);
      const double shelf = 2.0 * sqrt(a) * alpha;
      /* The high shelf is the low shelf with the sign of cos w0 turned round. */
      const double c = kind == ZDSP_PARAM_IIR_LOW_SHELF ? cosw : -cosw;
      /* Mirroring the spectrum also flips the sign of the odd-numbered coefficients, b1 and a1. */
      const double sign = kind == ZDSP_PARAM_IIR_LOW_SHELF ? 1.0 : -1.0;
      b0 = a * ((a + 1.0) - (a - 1.0) * c + shelf);
      b1 = sign * 2.0 * a * ((a - 1.0) - (a + 1.0) * c);
      b2 = a * ((a + 1.0) - (a - 1.0) * c - shelf);
      a0 = (a + 1.0) + (a - 1.0) * c + shelf;
      a1 = sign * -2.0 * ((a - 1.0) + (a + 1.0) * c);
      a2 = (a + 1.0) + (a - 1.0) * c - shelf;
      break;
    }
    default:
      return;
  }
  /* Dividing by a0 makes the leading denominator coefficient 1, which is why it is not stored. a1
     and a2 keep their denominator signs, so a filter loop has to subtract their terms. */
  section->b0 = (float)(b0 / a0);
  section->b1 = (float)(b1 / a0);
  section->b2 = (float)(b2 / a0);
  section->a1 = (float)(a1 / a0);
  section->a2 = (float)(a2 / a0);
}
