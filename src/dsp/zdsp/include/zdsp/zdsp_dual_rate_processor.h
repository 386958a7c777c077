#ifndef ZDSP_DUAL_RATE_PROCESSOR_H
#define ZDSP_DUAL_RATE_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_coefficients.h"
#include "zdsp/zdsp_delay_line.h"
#include "zdsp/zdsp_fir.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Runs two processors on the same inputs: a high-rate one at the full rate on the inputs behind
 * per-input delay lines, and a low-rate one on the inputs decimated through one of the built-in
 * chains; the low-rate result is interpolated back through the same chain and added. The round
 * trip delays the low-rate branch by zdsp_coefficients_delay(set) samples; the owner sets the
 * high-rate delays to match.
 */

/* Allocates the inner processor and stores it in *processor (it may leave it null: no branch). */
typedef void (*zdsp_dual_rate_alloc_fn)(zdsp_allocator* allocator, zdsp_processor** processor, void* user);

typedef struct zdsp_dual_rate_config {
  int32_t coefficient_set; /* 0..4 */
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t frames;           /* full-rate block; a multiple of the chain's total factor */
  const int32_t* hi_delays; /* per input the longest delay (set initially), or null: no delay lines */
  zdsp_dual_rate_alloc_fn hi_alloc;
  void* hi_user;
  zdsp_dual_rate_alloc_fn lo_alloc;
  void* lo_user;
} zdsp_dual_rate_config;

typedef struct zdsp_dual_rate_processor {
  const zdsp_processor_ops* ops;
  zdsp_fir_decimator** decimators;       /* input x stages + stage */
  zdsp_fir_interpolator** interpolators; /* output x stages + stage */
  zdsp_delay_line** hi_delay_lines;      /* one per input, or null */
  int32_t coefficient_set;
  zdsp_fir_decimate_coefficients* decimate_coefficients[ZDSP_COEFFICIENTS_MAX_STAGES];
  zdsp_fir_interpolate_coefficients* interpolate_coefficients[ZDSP_COEFFICIENTS_MAX_STAGES];
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t factors[ZDSP_COEFFICIENTS_MAX_STAGES];
  int32_t num_stages;
  int32_t total_factor;
  int32_t frames;
  zdsp_processor* hi;
  zdsp_processor* lo;
  uint32_t history_version; /* changes whenever the input side's history does */
  /* A take-over copied ahead (zdsp_dual_rate_copy_history_ahead). */
  const struct zdsp_dual_rate_processor* copy_twin;
  uint32_t copy_version;
  uint32_t copy_own_version;
  int32_t copied_inputs;
  /* scratch */
  float** lo_inputs; /* input count */
  float** channels;  /* max(inputs, outputs) */
  float* buffer_a;   /* max(inputs, outputs) x frames, channel k at k x frames */
  float* buffer_b;
} zdsp_dual_rate_processor;

void zdsp_dual_rate_alloc(zdsp_allocator* allocator, zdsp_dual_rate_processor** out,
                          const zdsp_dual_rate_config* config);
/* Sets up the filters and delay lines (each delay line at its maximum); the inner processors are
 * initialised by their owner. 3 for a configuration other than the one allocated. */
int zdsp_dual_rate_init(zdsp_dual_rate_processor* processor, const zdsp_dual_rate_config* config);
/* 0; 3 for a null processor, an input outside the inputs, no delay lines, or a delay outside
 * 0..that line's maximum. */
int zdsp_dual_rate_set_hi_delay(zdsp_dual_rate_processor* processor, int input, int delay);

int zdsp_dual_rate_get_id(zdsp_processor* processor);
/* max(high-rate latency, low-rate latency x total factor) + the chain's round-trip delay. */
int zdsp_dual_rate_get_latency(zdsp_processor* processor);
int zdsp_dual_rate_get_response_length(zdsp_processor* processor);
int zdsp_dual_rate_flush(zdsp_processor* processor);
/* Takes over the input history (decimators, delay lines) of a twin of the same layout that has
 * run on the same inputs; the inner processors' history is their owner's to hand over. Returns
 * the full-rate samples the interpolators then need to settle, -1 when the layouts differ. */
/* On the audio thread between two blocks, before a take-over of `twin`'s history at the next
 * block: copies the input side of the inputs up to `end` now, so that the take-over copies only
 * what is left (all of it again if either history has changed since). */
void zdsp_dual_rate_copy_history_ahead(zdsp_dual_rate_processor* processor, const zdsp_dual_rate_processor* twin,
                                       int end);
int zdsp_dual_rate_adopt_history(zdsp_dual_rate_processor* processor, const zdsp_dual_rate_processor* twin);
/* frames: a multiple of the total factor, at most the configured frames (escape 6). */
int zdsp_dual_rate_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                           float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
