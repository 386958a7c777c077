/*
 * Raises the sample rate of a float stream by an integer factor with a polyphase FIR, so n input
 * frames become n x factor output samples. A coefficient block holds the taps and the factor; an
 * interpolator holds the input history, a scratch buffer and the kernel pointer. Both are
 * allocated first, then the coefficients are initialised, then the interpolator is bound to them,
 * and only then does processing apply the taps. The allocated sizes are upper limits: init accepts
 * a shorter filter or a smaller block, but not another factor.
 */
#include <string.h>

#include "zdsp/zdsp_fir.h"
#include "zdsp/zdsp_status.h"
#include "zdsp/zdsp_vector.h"
#include "zdsp_internal.h"

static const zdsp_filter_ops interpolate_ops = {
    .get_id = zdsp_fir_interpolate_get_id,
    .flush = zdsp_fir_interpolate_flush,
    .process = zdsp_fir_interpolate_process,
};

float* zdsp_fir_interpolate_coefficients_alloc(zdsp_allocator* allocator, zdsp_fir_interpolate_coefficients** out,
                                               int num_taps) {
  /* The decimator's coefficient block is used as it stands, so a change to its layout or sizing
     also affects interpolation. */
  return zdsp_fir_decimate_coefficients_alloc(allocator, out, num_taps);
}

int zdsp_fir_interpolate_coefficients_init(zdsp_fir_interpolate_coefficients* coefficients, const float* taps,
                                           int num_taps, int factor) {
  if (coefficients == NULL || num_taps < 0 || num_taps > coefficients->max_taps || (taps == NULL && num_taps > 0) ||
      factor < 1)
    return ZDSP_ERR_ARG;
  /* The taps are shared out evenly over the phases: 12 taps at factor 3 give 4 per phase, while 13
     are refused before anything is stored. */
  if (num_taps % factor != 0) return ZDSP_ERR_CAPACITY;
  coefficients->num_taps = num_taps;
  coefficients->factor = factor;
  zdsp_store_reversed(coefficients->taps, taps, num_taps);
  return ZDSP_OK;
}

void zdsp_fir_interpolate_alloc(zdsp_allocator* allocator, zdsp_fir_interpolator** out, int num_taps, int factor,
                                int block) {
  if (factor < 1 || num_taps < 0 || block < 1) {
    zdsp_allocator_set_bad(allocator, "Interpolate: invalid size (taps %d, factor %d, block %d)", num_taps, factor,
                           block);
    return;
  }
  if (num_taps % factor != 0) {
    zdsp_allocator_set_bad(allocator, "Interpolate: Num taps not a multiple of factor");
    return;
  }
  const int p = num_taps / factor;
  zdsp_fir_interpolator* it = (zdsp_fir_interpolator*)zdsp_alloc_persistent(allocator, 1, sizeof(*it), 1);
  /* Room for one block of input plus one phase of history. The scratch below holds a whole output
     block, for example 4 x 64 = 256 floats for factor 4 and block 64. */
  float* state = (float*)zdsp_alloc_persistent(allocator, (size_t)block + (size_t)p, sizeof(float), 1);
  float* scratch = (float*)zdsp_alloc_scratch(allocator, (size_t)factor * (size_t)block, sizeof(float));
  it->ops = &interpolate_ops;
  it->state = state;
  it->phase_length = p;
  it->coefficients = NULL;
  it->kernel = zdsp_fir_interpolate_f32;
  it->scratch = scratch;
  it->state_length = block + p;
  it->max_phase_length = p;
  it->max_block = block;
  it->factor = factor;
  it->block = block;
  if (out != NULL) *out = it;
}

int zdsp_fir_interpolate_init(zdsp_fir_interpolator* interpolator, zdsp_fir_interpolate_coefficients* coefficients,
                              int block) {
  if (interpolator == NULL || coefficients == NULL) return ZDSP_ERR_ARG;
  if (coefficients->factor < 1 || coefficients->num_taps % coefficients->factor != 0) return ZDSP_ERR_CAPACITY;
  const int p = coefficients->num_taps / coefficients->factor;
  /* The state and scratch were sized for the allocated phase length, factor and block. */
  if (p > interpolator->max_phase_length || coefficients->factor != interpolator->factor || block < 1 ||
      block > interpolator->max_block)
    return ZDSP_ERR_ARG;
  interpolator->coefficients = coefficients;
  interpolator->phase_length = p;
  interpolator->block = block;
  interpolator->state_length = block + p;
  interpolator->kernel = zdsp_fir_interpolate_f32;
  /* History gathered under earlier taps means nothing to the new ones, so binding starts from
     silence. */
  memset(interpolator->state, 0, ((size_t)interpolator->max_phase_length + (size_t)block) * sizeof(float));
  return ZDSP_OK;
}

int zdsp_fir_interpolate_get_id(zdsp_filter* filter) {
  (void)filter;
  return ZDSP_ID_FIR_INTERPOLATOR;
}

int zdsp_fir_interpolate_flush(zdsp_filter* filter) {
  zdsp_fir_interpolator* it = (zdsp_fir_interpolator*)filter;
  memset(it->state, 0, ((size_t)it->max_phase_length + (size_t)it->block) * sizeof(float));
  return ZDSP_OK;
}

int zdsp_fir_interpolate_process(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination,
                                 int frames, int mode) {
  zdsp_fir_interpolator* it = (zdsp_fir_interpolator*)filter;
  (void)context;
  if (mode == ZDSP_MODE_NONE || frames <= 0) return ZDSP_OK;
  const zdsp_fir_interpolate_coefficients* c = it->coefficients;
  const int factor = it->factor;
  const int n = c != NULL ? c->num_taps : 0;
  /* 12 taps at factor 3 give p = 4. If 8 per phase were allocated, the window then starts 4 floats
     into the state. */
  const int p = n / factor;
  /* The kernel sees a window whose history is exactly p - 1 samples long. */
  float* state = p > 0 ? it->state + (it->max_phase_length - p) : it->state;
  while (frames > 0) {
    /* Frames count input samples. 100 frames with block 64 and factor 3 run as chunks of 64 and
       36, which write 192 and 108 outputs. */
    int chunk = zdsp_min_int(frames, it->block);
    size_t outputs = (size_t)chunk * (size_t)factor;
    if (mode == ZDSP_MODE_ADD) {
      /* Adding must keep what the destination already holds, so the kernel's output goes to
         scratch first. In the other branch the kernel writes straight to the destination. */
      it->kernel(c != NULL ? c->taps : NULL, n, factor, state, source, it->scratch, chunk);
      zdsp_vector_add_inplace(destination, it->scratch, (uint32_t)outputs);
    } else {
      it->kernel(c != NULL ? c->taps : NULL, n, factor, state, source, destination, chunk);
    }
    source += chunk;
    destination += outputs;
    frames -= chunk;
  }
  return ZDSP_OK;
}
