#ifndef ZDSP_FIR_H
#define ZDSP_FIR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Direct-form FIR filter, FIR decimator and polyphase FIR interpolator: single-channel filters
 * (zdsp_filter_ops) with two-phase allocation, all memory persistent in bank 2 except the
 * scratch. Coefficient records keep the taps reversed (last tap first); callers pass taps in
 * natural order. A call may carry more frames than the block: it is processed block by block.
 */

typedef struct zdsp_fir_coefficients {
  int32_t num_taps;
  float* taps;      /* reversed */
  int32_t max_taps; /* room allocated */
} zdsp_fir_coefficients;

typedef struct zdsp_fir_decimate_coefficients {
  int32_t num_taps;
  int32_t factor;
  float* taps; /* reversed */
  int32_t max_taps;
} zdsp_fir_decimate_coefficients;

typedef zdsp_fir_decimate_coefficients zdsp_fir_interpolate_coefficients;

/* Kernel: filters `frames` input samples through the state buffer (history then new input). */
typedef void (*zdsp_fir_kernel_fn)(const float* reversed_taps, int num_taps, int factor, float* state,
                                   const float* input, float* output, int frames);

/* FIR filter (type id 9). The history occupies the first max_taps - 1 floats of the state with
 * the newest sample last, whatever the current tap count, so filters allocated with the same
 * tap count can share one external state buffer. */
typedef struct zdsp_fir_filter {
  const zdsp_filter_ops* ops;
  float* state;
  zdsp_fir_coefficients* coefficients;
  int32_t state_length; /* block + tap count */
  float* scratch;       /* block floats */
  int32_t max_taps;     /* tap count given at allocation */
  int32_t max_block;    /* block given at allocation */
  int32_t block;        /* block given at init */
  uint8_t own_state;    /* state allocated with the filter */
} zdsp_fir_filter;

typedef struct zdsp_fir_decimator {
  const zdsp_filter_ops* ops;
  float* state;
  zdsp_fir_decimate_coefficients* coefficients;
  zdsp_fir_kernel_fn kernel;
  float* scratch; /* block / factor floats */
  int32_t state_length;
  int32_t max_taps;
  int32_t max_block;
  int32_t factor;
  int32_t block;
} zdsp_fir_decimator;

typedef struct zdsp_fir_interpolator {
  const zdsp_filter_ops* ops;
  float* state;
  int32_t phase_length; /* P = tap count / factor */
  zdsp_fir_interpolate_coefficients* coefficients;
  zdsp_fir_kernel_fn kernel;
  float* scratch;       /* factor x block floats */
  int32_t state_length; /* block + P */
  int32_t max_phase_length;
  int32_t max_block;
  int32_t factor;
  int32_t block;
} zdsp_fir_interpolator;

/* ---- FIR filter ---- */
float* zdsp_fir_coefficients_alloc(zdsp_allocator* allocator, zdsp_fir_coefficients** out, int num_taps);
/* 0; 3 when num_taps exceeds the room allocated. */
int zdsp_fir_coefficients_init(zdsp_fir_coefficients* coefficients, const float* taps, int num_taps);
int zdsp_fir_filter_get_state_size(int num_taps, int block);
void zdsp_fir_filter_alloc(zdsp_allocator* allocator, zdsp_fir_filter** out, int num_taps, int block,
                           int external_state);
/* An external state must hold zdsp_fir_filter_get_state_size(allocated taps, block) floats. */
int zdsp_fir_filter_init(zdsp_fir_filter* filter, zdsp_fir_coefficients* coefficients, int block, float* state);
int zdsp_fir_filter_get_id(zdsp_filter* filter);
int zdsp_fir_filter_flush(zdsp_filter* filter);
int zdsp_fir_filter_process(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination,
                            int frames, int mode);

/* ---- decimator (type id 7) ---- */
float* zdsp_fir_decimate_coefficients_alloc(zdsp_allocator* allocator, zdsp_fir_decimate_coefficients** out,
                                            int num_taps);
int zdsp_fir_decimate_coefficients_init(zdsp_fir_decimate_coefficients* coefficients, const float* taps, int num_taps,
                                        int factor);
/* factor: a power of two; block: a multiple of it. */
void zdsp_fir_decimate_alloc(zdsp_allocator* allocator, zdsp_fir_decimator** out, int num_taps, int factor, int block);
int zdsp_fir_decimate_init(zdsp_fir_decimator* decimator, zdsp_fir_decimate_coefficients* coefficients, int block);
int zdsp_fir_decimate_get_id(zdsp_filter* filter);
int zdsp_fir_decimate_flush(zdsp_filter* filter);
/* frames must be a multiple of the factor (escape 3); frames / factor outputs. */
int zdsp_fir_decimate_process(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination,
                              int frames, int mode);
void zdsp_fir_decimate_f32(const float* reversed_taps, int num_taps, int factor, float* state, const float* input,
                           float* output, int frames);

/* ---- interpolator (type id 10) ---- */
float* zdsp_fir_interpolate_coefficients_alloc(zdsp_allocator* allocator, zdsp_fir_interpolate_coefficients** out,
                                               int num_taps);
/* 4 when num_taps is not a multiple of factor. */
int zdsp_fir_interpolate_coefficients_init(zdsp_fir_interpolate_coefficients* coefficients, const float* taps,
                                           int num_taps, int factor);
void zdsp_fir_interpolate_alloc(zdsp_allocator* allocator, zdsp_fir_interpolator** out, int num_taps, int factor,
                                int block);
int zdsp_fir_interpolate_init(zdsp_fir_interpolator* interpolator, zdsp_fir_interpolate_coefficients* coefficients,
                              int block);
int zdsp_fir_interpolate_get_id(zdsp_filter* filter);
int zdsp_fir_interpolate_flush(zdsp_filter* filter);
/* frames counts input samples; frames x factor outputs. */
int zdsp_fir_interpolate_process(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination,
                                 int frames, int mode);
void zdsp_fir_interpolate_f32(const float* reversed_taps, int num_taps, int factor, float* state, const float* input,
                              float* output, int frames);

/* The plain FIR kernel: out[i] = sum over k of reversed_taps[k] x window[i + k], i < count. */
void zdsp_fir_dot_f32(const float* reversed_taps, int num_taps, const float* window, float* output, int count);

#ifdef __cplusplus
}
#endif

#endif
