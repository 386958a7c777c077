/*
 * Splits one FIR into two tap sets: a low part at a reduced sample rate and a high part at the
 * full rate with a start offset. The taps are treated as a signal: a decimator with an anti-alias
 * filter built here yields the low part, and a reversed high-pass followed by a cutout yields the
 * high part. Working buffers and results are all persistent memory from the caller's allocator.
 * The output pointers are set only after both parts have succeeded.
 */
#include <math.h>
#include <string.h>

#include "zdsp/zdsp_coefficients.h"
#include "zdsp/zdsp_filter_design.h"
#include "zdsp/zdsp_fir.h"
#include "zdsp/zdsp_ir_tools.h"
#include "zdsp/zdsp_status.h"
#include "zdsp_setup_memory.h"

/* The taps are run through both filters in blocks of this size, and the low part uses only whole
   blocks of them. */
#define DRFIR_BLOCK 256
/* I0(5): the Kaiser window's normalisation for beta 5. */
#define KAISER_I0_BETA 27.23987182360451

/* Zeroth-order modified Bessel function of the first kind, by its power series. */
static double bessel_i0(double x) {
  /* Each term is the previous one times (x / 2k) squared, which avoids explicit factorials. For x
     = 5 the sum starts 1 + 6.25 + 9.765625. The loop ends once a term is too small to change a
     double sum. */
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 200; ++k) {
    const double half = x / (2.0 * k);
    term *= half * half;
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

/* Kaiser-windowed sinc (beta 5) of 20 x factor + 1 taps with cut-off at the reduced rate's Nyquist
 * frequency, scaled to a gain of `factor`: decimating with it keeps the response's gain at the
 * reduced rate. */
static void anti_alias_filter(float* h, int factor) {
  const int length = 20 * factor;
  const int centre = 10 * factor;
  const float inverse = 1.0f / (float)factor;
  /* The limit of the sinc at 0, set by hand because the loop's formula would divide 0 by 0 there.
     The buffer must hold 20 x factor + 1 floats. */
  h[centre] = inverse;
  for (int j = 1; j <= centre; ++j) {
    const float x = (float)j * 3.14159265f * inverse;
    h[centre + j] = sinf(x) * inverse / x;
    h[centre - j] = h[centre + j];
  }
  double sum = 0.0;
  for (int k = 0; k <= length; ++k) {
    /* The argument equals 5 x sqrt(1 - (2k / length - 1)^2). At the centre it is 5, so the weight
       is 1; at both ends it is 0, so the weight is 1 / 27.24, about 0.037. */
    const double w = bessel_i0(5.0 * sqrt(4.0 * k * (double)(length - k)) / length) / KAISER_I0_BETA;
    h[k] *= (float)w;
    sum += h[k];
  }
  /* Dividing by the sum removes the gain error left by truncation and windowing, so the taps add
     up to factor. */
  for (int k = 0; k <= length; ++k) h[k] = (float)(h[k] / sum) * (float)factor;
}

int zdsp_fir_to_drfir(zdsp_allocator* allocator, const float* taps, int n, int coefficient_set, int n_lo, int n_hi,
                      float** lo_taps_out, float** hi_taps_out, uint32_t* hi_start_out) {
  if (coefficient_set < 2 || coefficient_set > 4) return ZDSP_ERR_ARG;
  if (allocator == NULL || taps == NULL || n < 1 || n_lo < 0 || n_hi < 1 || lo_taps_out == NULL ||
      hi_taps_out == NULL || hi_start_out == NULL) {
    return ZDSP_ERR_ARG;
  }
  const int factor = zdsp_coefficients_factor(coefficient_set);
  const int aa_taps = 20 * factor + 1;

  /* Reduced-rate part. */
  float* aa = (float*)zdsp_alloc_persistent(allocator, (size_t)aa_taps, sizeof(float), 1);
  zdsp_fir_decimate_coefficients* aa_coefficients = NULL;
  zdsp_fir_decimator* decimator = NULL;
  zdsp_fir_decimate_coefficients_alloc(allocator, &aa_coefficients, aa_taps);
  zdsp_fir_decimate_alloc(allocator, &decimator, aa_taps, factor, DRFIR_BLOCK);
  /* With n = 1000, 768 taps are used and the last 232 do not reach the low part. At factor 4 that
     gives 192 reduced-rate samples. */
  const int used = n - n % DRFIR_BLOCK;
  const int decimated_count = used / factor;
  float* decimated =
      (float*)zdsp_alloc_persistent(allocator, (size_t)(decimated_count > 0 ? decimated_count : 1), sizeof(float), 1);
  float* lo = (float*)zdsp_alloc_persistent(allocator, (size_t)(n_lo > 0 ? n_lo : 1), sizeof(float), 1);
  /* Nothing may be computed into these blocks until all of them have passed this check. */
  if (!zdsp_setup_block_usable(allocator, aa) || !zdsp_setup_block_usable(allocator, aa_coefficients) ||
      !zdsp_setup_block_usable(allocator, decimator) || !zdsp_setup_block_usable(allocator, decimated) ||
      !zdsp_setup_block_usable(allocator, lo)) {
    return ZDSP_ERR_MEMORY;
  }
  anti_alias_filter(aa, factor);
  int status = zdsp_fir_decimate_coefficients_init(aa_coefficients, aa, aa_taps, factor);
  if (status == ZDSP_OK) status = zdsp_fir_decimate_init(decimator, aa_coefficients, DRFIR_BLOCK);
  if (status == ZDSP_OK) status = zdsp_filter_flush((zdsp_filter*)decimator);
  if (status == ZDSP_OK) status = zdsp_run_filter((zdsp_filter*)decimator, taps, decimated, used, DRFIR_BLOCK);
  if (status != ZDSP_OK) return status;
  /* The anti-alias filter's delay is 10 reduced-rate samples; an input shorter than one block
   * leaves every reduced-rate tap 0. */
  int lo_count = decimated_count - 10;
  if (lo_count > n_lo) lo_count = n_lo;
  /* 256 decimated samples leave 246 after the delay. With n_lo = 300 those 246 are copied and the
     last 54 taps keep the zeros from the allocation. */
  if (lo_count > 0) memcpy(lo, decimated + 10, (size_t)lo_count * sizeof(float));

  /* Full-rate part: the taps through the time-reversed complementary high-pass. */
  float* high_pass = NULL;
  int count = 0;
  status = zdsp_coefficients_create_hp_filter_direct(allocator, &high_pass, &count, coefficient_set);
  if (status != ZDSP_OK) return status;
  /* Not cleared, because the reversal loop below fills every element. */
  float* reversed = (float*)zdsp_alloc_persistent(allocator, (size_t)count, sizeof(float), 0);
  float* filtered = (float*)zdsp_alloc_persistent(allocator, (size_t)n, sizeof(float), 1);
  zdsp_fir_coefficients* hp_coefficients = NULL;
  zdsp_fir_filter* filter = NULL;
  zdsp_fir_coefficients_alloc(allocator, &hp_coefficients, count);
  zdsp_fir_filter_alloc(allocator, &filter, count, DRFIR_BLOCK, 0);
  if (!zdsp_setup_block_usable(allocator, reversed) || !zdsp_setup_block_usable(allocator, filtered) ||
      !zdsp_setup_block_usable(allocator, hp_coefficients) || !zdsp_setup_block_usable(allocator, filter)) {
    return ZDSP_ERR_MEMORY;
  }
  for (int k = 0; k < count; ++k) reversed[k] = high_pass[count - 1 - k];
  status = zdsp_fir_coefficients_init(hp_coefficients, reversed, count);
  if (status == ZDSP_OK) status = zdsp_fir_filter_init(filter, hp_coefficients, DRFIR_BLOCK, NULL);
  if (status == ZDSP_OK) status = zdsp_run_filter((zdsp_filter*)filter, taps, filtered, n, DRFIR_BLOCK);
  if (status != ZDSP_OK) return status;

  /* Only set 3 imposes a lower bound on the start of the cutout: the difference between the delays
     of sets 3 and 4. */
  const int min_start = coefficient_set == 3 ? zdsp_coefficients_delay(3) - zdsp_coefficients_delay(4) : 0;
  float* hi = NULL;
  int start = 0;
  status = zdsp_get_cutout(allocator, &hi, &start, n_hi, filtered, n, min_start);
  if (status != ZDSP_OK) return status;
  *lo_taps_out = lo;
  *hi_taps_out = hi;
  *hi_start_out = (uint32_t)start;
  return ZDSP_OK;
}
