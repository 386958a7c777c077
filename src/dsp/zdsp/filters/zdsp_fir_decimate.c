/*
 * Filters a signal and keeps one output sample for every factor input samples. Coefficients live
 * in their own object, allocated for a maximum tap count and filled in reverse order, and a
 * decimator is then bound to them by init. Process cuts the input into blocks and hands each one
 * to the kernel together with the state that carries history between calls. Sizes are fixed at
 * allocation, so init accepts only what fits them.
 */
#include <string.h>

#include "zdsp/zdsp_fir.h"
#include "zdsp/zdsp_status.h"
#include "zdsp/zdsp_vector.h"
#include "zdsp_internal.h"

static const zdsp_filter_ops decimate_ops = {
    .get_id = zdsp_fir_decimate_get_id,
    .flush = zdsp_fir_decimate_flush,
    .process = zdsp_fir_decimate_process,
};

/* Returns the tap storage, which init fills last tap first. A negative count marks the allocator
   bad and returns the shared safe space, with out left untouched. */
float* zdsp_fir_decimate_coefficients_alloc(zdsp_allocator* allocator, zdsp_fir_decimate_coefficients** out,
                                            int num_taps) {
  if (num_taps < 0) {
    zdsp_allocator_set_bad(allocator, "Decimate: invalid tap count %d", num_taps);
    return (float*)zdsp_get_safe_space();
  }
  zdsp_fir_decimate_coefficients* c =
      (zdsp_fir_decimate_coefficients*)zdsp_alloc_persistent(allocator, 1, sizeof(*c), 1);
  float* taps = (float*)zdsp_alloc_persistent(allocator, (size_t)num_taps, sizeof(float), 1);
  /* Until init runs the object describes an empty filter with factor 1, which a decimator
     allocated for a larger factor refuses. */
  c->num_taps = 0;
  c->factor = 1;
  c->taps = taps;
  c->max_taps = num_taps;
  if (out != NULL) *out = c;
  return taps;
}

/* Copies the taps, so the caller's array is not needed afterwards. Fewer taps than allocated are
   accepted, and a null array is allowed only with a count of 0. */
int zdsp_fir_decimate_coefficients_init(zdsp_fir_decimate_coefficients* coefficients, const float* taps, int num_taps,
                                        int factor) {
  if (coefficients == NULL || num_taps < 0 || num_taps > coefficients->max_taps || (taps == NULL && num_taps > 0) ||
      factor < 1)
    return ZDSP_ERR_ARG;
  coefficients->num_taps = num_taps;
  coefficients->factor = factor;
  zdsp_store_reversed(coefficients->taps, taps, num_taps);
  return ZDSP_OK;
}

/* Errors go to the allocator and leave out unwritten. The power-of-two test has to come first,
   because the mask in the block test works as a remainder only for such factors: block 100 with
   factor 16 leaves 4 and is refused. */
void zdsp_fir_decimate_alloc(zdsp_allocator* allocator, zdsp_fir_decimator** out, int num_taps, int factor, int block) {
  if (!zdsp_is_power_of_two(factor)) {
    zdsp_allocator_set_bad(allocator, "Decimate: factor %d not a power of 2", factor);
    return;
  }
  if ((block & (factor - 1)) != 0) {
    zdsp_allocator_set_bad(allocator, "Decimate: Block size not aligned");
    return;
  }
  if (num_taps < 0 || block < 1) {
    zdsp_allocator_set_bad(allocator, "Decimate: invalid size (taps %d, block %d)", num_taps, block);
    return;
  }
  zdsp_fir_decimator* d = (zdsp_fir_decimator*)zdsp_alloc_persistent(allocator, 1, sizeof(*d), 1);
  float* state = (float*)zdsp_alloc_persistent(allocator, (size_t)num_taps + (size_t)block, sizeof(float), 1);
  /* One block's output is enough here: block 256 with factor 16 needs 16 floats. */
  float* scratch = (float*)zdsp_alloc_scratch(allocator, (size_t)(block / factor), sizeof(float));
  d->ops = &decimate_ops;
  d->state = state;
  d->coefficients = NULL;
  d->kernel = zdsp_fir_decimate_f32;
  d->scratch = scratch;
  d->state_length = num_taps + block;
  d->max_taps = num_taps;
  d->max_block = block;
  d->factor = factor;
  d->block = block;
  if (out != NULL) *out = d;
}

/* Keeps a pointer to the coefficients, which must therefore outlive the decimator's use of them.
   Fewer taps or a smaller block than allocated will do, but the factor must match exactly. */
int zdsp_fir_decimate_init(zdsp_fir_decimator* decimator, zdsp_fir_decimate_coefficients* coefficients, int block) {
  if (decimator == NULL || coefficients == NULL) return ZDSP_ERR_ARG;
  /* The state and scratch were sized for the allocated taps, factor and block. */
  if (coefficients->num_taps > decimator->max_taps || coefficients->factor != decimator->factor || block < 1 ||
      block > decimator->max_block || (block & (decimator->factor - 1)) != 0)
    return ZDSP_ERR_ARG;
  decimator->coefficients = coefficients;
  decimator->block = block;
  decimator->state_length = block + coefficients->num_taps;
  decimator->kernel = zdsp_fir_decimate_f32;
  /* The clear covers max_taps rather than the current count, because process places its window at
     an offset that depends on both. */
  memset(decimator->state, 0, ((size_t)decimator->max_taps + (size_t)block) * sizeof(float));
  return ZDSP_OK;
}

int zdsp_fir_decimate_get_id(zdsp_filter* filter) {
  (void)filter;
  return ZDSP_ID_FIR_DECIMATOR;
}

/* Forgets the signal history only; coefficients and block size stay in force. */
int zdsp_fir_decimate_flush(zdsp_filter* filter) {
  zdsp_fir_decimator* d = (zdsp_fir_decimator*)filter;
  memset(d->state, 0, ((size_t)d->max_taps + (size_t)d->block) * sizeof(float));
  return ZDSP_OK;
}

int zdsp_fir_decimate_process(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination,
                              int frames, int mode) {
  zdsp_fir_decimator* d = (zdsp_fir_decimator*)filter;
  const int factor = d->factor;
  /* A partial group would leave a fraction of an output sample: with factor 4, 6 frames are
     refused and 8 give 2 outputs. The refusal comes before the state is touched. */
  if ((frames & (factor - 1)) != 0) {
    ZDSP_ESCAPE(context, ZDSP_ERR_ARG);
    return ZDSP_ERR_ARG;
  }
  /* In this mode the input is skipped altogether, so the history does not advance. */
  if (mode == ZDSP_MODE_NONE || frames <= 0) return ZDSP_OK;
  const zdsp_fir_decimate_coefficients* c = d->coefficients;
  /* The count is read afresh on each call, so the window below follows the coefficients' current
     length. */
  const int n = c != NULL ? c->num_taps : 0;
  /* The kernel sees a window whose history is exactly n - 1 samples long. */
  float* state = n > 0 ? d->state + (d->max_taps - n) : d->state;
  while (frames > 0) {
    /* Both the block and the frame count are multiples of the factor, so the last, shorter chunk
       also divides evenly. */
    int chunk = zdsp_min_int(frames, d->block);
    int outputs = chunk / factor;
    /* Adding goes through scratch, so the kernel's result does not replace what destination
       already holds. */
    if (mode == ZDSP_MODE_ADD) {
      d->kernel(c != NULL ? c->taps : NULL, n, factor, state, source, d->scratch, chunk);
      zdsp_vector_add_inplace(destination, d->scratch, (uint32_t)outputs);
    } else {
      d->kernel(c != NULL ? c->taps : NULL, n, factor, state, source, destination, chunk);
    }
    source += chunk;
    destination += outputs;
    frames -= chunk;
  }
  return ZDSP_OK;
}
