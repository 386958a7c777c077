/*
 * Designs full-rate FIR taps that cover what a reduced-rate processor cannot: the band above its
 * reduced range. It measures the processor's impulse responses, upsamples the chosen ones, filters
 * them with a high-pass, then cuts out a tap set and a delay for each. The processor must be ready
 * to run, and its state advances during the measurement. Buffers are persistent memory from the
 * caller's allocator and are not released here.
 */
#include <string.h>

#include "zdsp/zdsp_coefficients.h"
#include "zdsp/zdsp_filter_design.h"
#include "zdsp/zdsp_fir.h"
#include "zdsp/zdsp_ir_tools.h"
#include "zdsp/zdsp_status.h"
#include "zdsp_setup_memory.h"

/* Length of the measured impulse responses at the reduced rate. */
#define RESPONSE_LENGTH 16384

/* Kept out of the function that sets the escape target, so that no local it changes is read
 * after an escape. */
static void measure_responses(zdsp_processor* processor, zdsp_context* context, float** in, float** out,
                              float** in_chunk, float** out_chunk, int inputs, int outputs, int chunk) {
  for (int done = 0; done < RESPONSE_LENGTH;) {
    /* The last call takes what is left: with a chunk of 100, 163 full calls cover 16300 samples
       and a final one covers 84. A chunk of 0 would never finish. */
    int frames = RESPONSE_LENGTH - done < chunk ? RESPONSE_LENGTH - done : chunk;
    for (int i = 0; i < inputs; ++i) in_chunk[i] = in[i] + done;
    for (int o = 0; o < outputs; ++o) out_chunk[o] = out[o] + done;
    zdsp_processor_process(processor, context, in_chunk, inputs, out_chunk, outputs, frames, ZDSP_MODE_WRITE);
    done += frames;
  }
}

/* Fills taps_out and delays_out for n cells. A null channel list maps cell i to output i, and
   several cells may name the same output. A num_taps of 0 selects a default length, reported
   through num_taps_out. */
int zdsp_sub_sampling_init_hp_filters(zdsp_allocator* allocator, float** taps_out, int* delays_out, const int* channels,
                                      int n, zdsp_processor* processor, int coefficient_set, int num_taps, int inputs,
                                      int outputs, int block, int* num_taps_out) {
  if (allocator == NULL || taps_out == NULL || delays_out == NULL || processor == NULL || n < 0 || inputs < 1 ||
      outputs < 1 || zdsp_coefficients_get(coefficient_set) == NULL) {
    return ZDSP_ERR_ARG;
  }
  for (int i = 0; i < n; ++i) {
    int channel = channels != NULL ? channels[i] : i;
    /* Checked before any allocation, because the channel later indexes the array of measured
       outputs. */
    if (channel < 0 || channel >= outputs) return ZDSP_ERR_ARG;
  }
  const int factor = zdsp_coefficients_factor(coefficient_set);
  /* The processor is run in chunks of block / factor frames, which must be at least 1 for the
     measurement to advance. */
  if (block < factor) return ZDSP_ERR_ARG;

  float** in = (float**)zdsp_alloc_persistent(allocator, (size_t)inputs, sizeof(float*), 1);
  float** out = (float**)zdsp_alloc_persistent(allocator, (size_t)outputs, sizeof(float*), 1);
  float** responses = (float**)zdsp_alloc_persistent(allocator, (size_t)(n > 0 ? n : 1), sizeof(float*), 1);
  /* When the length is chosen here, the caller needs a place to receive it. */
  if (num_taps == 0 && num_taps_out == NULL) return ZDSP_ERR_ARG;
  float** in_chunk = (float**)zdsp_alloc_persistent(allocator, (size_t)inputs, sizeof(float*), 1);
  float** out_chunk = (float**)zdsp_alloc_persistent(allocator, (size_t)outputs, sizeof(float*), 1);
  if (!zdsp_setup_block_usable(allocator, in) || !zdsp_setup_block_usable(allocator, out) ||
      !zdsp_setup_block_usable(allocator, responses) || !zdsp_setup_block_usable(allocator, in_chunk) ||
      !zdsp_setup_block_usable(allocator, out_chunk)) {
    return ZDSP_ERR_MEMORY;
  }
  for (int i = 0; i < inputs; ++i) {
    in[i] = (float*)zdsp_alloc_persistent(allocator, RESPONSE_LENGTH, sizeof(float), 1);
    if (!zdsp_setup_block_usable(allocator, in[i])) return ZDSP_ERR_MEMORY;
    /* The rest of the buffer is zero from the allocation, so this one sample makes it a unit
       impulse. */
    in[i][0] = 1.0f;
  }
  for (int o = 0; o < outputs; ++o) {
    out[o] = (float*)zdsp_alloc_persistent(allocator, RESPONSE_LENGTH, sizeof(float), 1);
    if (!zdsp_setup_block_usable(allocator, out[o])) return ZDSP_ERR_MEMORY;
  }

  /* Every output's response to an impulse on every input at once. */
  zdsp_context context;
  /* Returns 0 when the escape point is set; an escape out of the processor arrives here again with
     a non-zero status. This function must still be active at that moment, so the call cannot move
     into a helper that returns before the measurement. */
  int status = ZDSP_CONTEXT_SETJMP(&context);
  if (status != 0) return status;
  measure_responses(processor, &context, in, out, in_chunk, out_chunk, inputs, outputs, block / factor);

  int* lengths = (int*)zdsp_alloc_persistent(allocator, (size_t)(n > 0 ? n : 1), sizeof(int), 1);
  if (!zdsp_setup_block_usable(allocator, lengths)) return ZDSP_ERR_MEMORY;
  for (int i = 0; i < n; ++i) {
    status = zdsp_filter_up_sample(allocator, &responses[i], &lengths[i], out[channels != NULL ? channels[i] : i],
                                   RESPONSE_LENGTH, factor);
    if (status != ZDSP_OK) return status;
  }

  /* Keep what lies above the reduced band: the chain's complementary high-pass. */
  float* high_pass = NULL;
  int count = 0;
  status = zdsp_coefficients_create_hp_filter_direct(allocator, &high_pass, &count, coefficient_set);
  if (status != ZDSP_OK) return status;
  float* reversed = (float*)zdsp_alloc_persistent(allocator, (size_t)count, sizeof(float), 0);
  zdsp_fir_coefficients* coefficients = NULL;
  zdsp_fir_coefficients_alloc(allocator, &coefficients, count);
  if (!zdsp_setup_block_usable(allocator, reversed) || !zdsp_setup_block_usable(allocator, coefficients)) {
    return ZDSP_ERR_MEMORY;
  }
  for (int k = 0; k < count; ++k) reversed[k] = high_pass[count - 1 - k];
  status = zdsp_fir_coefficients_init(coefficients, reversed, count);
  if (status != ZDSP_OK) return status;
  for (int i = 0; i < n; ++i) {
    zdsp_fir_filter* filter = NULL;
    /* One filter per cell, so that no history carries over from the previous response; the
       coefficients are shared. */
    zdsp_fir_filter_alloc(allocator, &filter, count, block, 0);
    if (!zdsp_setup_block_usable(allocator, filter)) return ZDSP_ERR_MEMORY;
    status = zdsp_fir_filter_init(filter, coefficients, block, NULL);
    if (status != ZDSP_OK) return status;
    /* Filters in place: the upsampled response is replaced by its high-passed version. */
    status = zdsp_run_filter((zdsp_filter*)filter, responses[i], responses[i], RESPONSE_LENGTH, block);
    if (status != ZDSP_OK) return status;
  }

  const int latency = zdsp_processor_get_latency(processor);
  /* The default grows with the factor, for example 16 x 4 = 64 taps at factor 4. */
  const int taps = num_taps > 0 ? num_taps : 16 * factor;
  if (num_taps_out != NULL) *num_taps_out = taps;
  /* A cell whose band starts before the processor's latency (a dual-rate cell with an early full-rate
   * part) gets a negative delay: every cell is still designed and stored, and the caller, which knows
   * the latency its runtime adds back, judges it. */
  int negative = 0;
  for (int i = 0; i < n; ++i) {
    int start = 0;
    status = zdsp_get_cutout(allocator, &taps_out[i], &start, taps, responses[i], lengths[i], 0);
    if (status != ZDSP_OK) return status;
    /* Latency is counted at the reduced rate, so it is scaled to full-rate samples first. With
       latency 32 and factor 4, a start of 200 gives a delay of 72 and a start of 100 gives -28. */
    delays_out[i] = start - latency * factor;
    if (delays_out[i] < 0) negative = 1;
  }
  /* The state error means that at least one delay is negative, yet all taps and delays have been
     filled in. The earlier error returns can leave them partly written or untouched. */
  return negative ? ZDSP_ERR_STATE : ZDSP_OK;
}
