/*
 * Runs a finite impulse response filter over blocks of samples, writing or adding the result.
 * Coefficients are a separate object holding reversed taps, and init binds them to a filter whose
 * state buffer is either its own or supplied by the caller. Process appends each chunk behind the
 * stored history, computes the dot products and shifts the newest samples to the front for the
 * next chunk. The history length follows the allocated tap count, not the count in use.
 */
#include <string.h>

#include "zdsp/zdsp_fir.h"
#include "zdsp/zdsp_status.h"
#include "zdsp/zdsp_vector.h"
#include "zdsp_internal.h"

static const zdsp_filter_ops fir_filter_ops = {
    .get_id = zdsp_fir_filter_get_id,
    .flush = zdsp_fir_filter_flush,
    .process = zdsp_fir_filter_process,
};

/* Returns the storage for the taps, which zdsp_fir_coefficients_init fills. A negative count marks
   the allocator bad, returns the shared safe space and leaves out unwritten. */
float* zdsp_fir_coefficients_alloc(zdsp_allocator* allocator, zdsp_fir_coefficients** out, int num_taps) {
  if (num_taps < 0) {
    zdsp_allocator_set_bad(allocator, "FIR: invalid tap count %d", num_taps);
    return (float*)zdsp_get_safe_space();
  }
  zdsp_fir_coefficients* c = (zdsp_fir_coefficients*)zdsp_alloc_persistent(allocator, 1, sizeof(*c), 1);
  float* taps = (float*)zdsp_alloc_persistent(allocator, (size_t)num_taps, sizeof(float), 1);
  c->num_taps = 0;
  c->taps = taps;
  c->max_taps = num_taps;
  if (out != NULL) *out = c;
  return taps;
}

/* Stores the taps last first, so that the dot product can walk forward from the oldest sample to
   the newest. A count below the allocated one is fine; 0 gives a filter that puts out silence. */
int zdsp_fir_coefficients_init(zdsp_fir_coefficients* coefficients, const float* taps, int num_taps) {
  if (coefficients == NULL || num_taps < 0 || num_taps > coefficients->max_taps || (taps == NULL && num_taps > 0))
    return ZDSP_ERR_ARG;
  coefficients->num_taps = num_taps;
  zdsp_store_reversed(coefficients->taps, taps, num_taps);
  return ZDSP_OK;
}

/* Size in floats of a state buffer supplied from outside: 64 taps with a block of 256 need 320.
   Use the tap count the filter was allocated with, since flush clears that much. */
int zdsp_fir_filter_get_state_size(int num_taps, int block) { return num_taps + block; }

/* With external_state set no buffer is allocated, and zdsp_fir_filter_init must then be given one.
   Invalid sizes mark the allocator bad and leave out unwritten. */
void zdsp_fir_filter_alloc(zdsp_allocator* allocator, zdsp_fir_filter** out, int num_taps, int block,
                           int external_state) {
  if (num_taps < 0 || block < 1) {
    zdsp_allocator_set_bad(allocator, "FIR: invalid size (taps %d, block %d)", num_taps, block);
    return;
  }
  zdsp_fir_filter* f = (zdsp_fir_filter*)zdsp_alloc_persistent(allocator, 1, sizeof(*f), 1);
  float* state = NULL;
  if (!external_state)
    state = (float*)zdsp_alloc_persistent(allocator, (size_t)num_taps + (size_t)block, sizeof(float), 1);
  float* scratch = (float*)zdsp_alloc_scratch(allocator, (size_t)block, sizeof(float));
  f->ops = &fir_filter_ops;
  f->state = state;
  f->coefficients = NULL;
  f->state_length = 0;
  f->scratch = scratch;
  f->max_taps = num_taps;
  f->max_block = block;
  f->block = block;
  f->own_state = external_state ? 0 : 1;
  if (out != NULL) *out = f;
}

/* Binds coefficients by pointer, so they must stay alive while the filter runs. The state is not
   cleared here, which keeps the history when coefficients are exchanged; call flush for a silent
   start. */
int zdsp_fir_filter_init(zdsp_fir_filter* filter, zdsp_fir_coefficients* coefficients, int block, float* state) {
  if (filter == NULL || coefficients == NULL) return ZDSP_ERR_ARG;
  if (coefficients->num_taps > filter->max_taps || block < 1 || block > filter->max_block) return ZDSP_ERR_ARG;
  /* A supplied buffer takes precedence even over the filter's own. Without one, only a filter
     allocated with its own state can go on. */
  if (state != NULL) {
    filter->state = state;
  } else if (!filter->own_state) {
    return ZDSP_ERR_ARG;
  }
  filter->coefficients = coefficients;
  filter->block = block;
  filter->state_length = block + coefficients->num_taps;
  return ZDSP_OK;
}

int zdsp_fir_filter_get_id(zdsp_filter* filter) {
  (void)filter;
  return ZDSP_ID_FIR_FILTER;
}

/* One sample less than the allocated taps, as the newest sample comes from the current chunk. */
static int history_length(const zdsp_fir_filter* f) { return f->max_taps > 0 ? f->max_taps - 1 : 0; }

int zdsp_fir_filter_flush(zdsp_filter* filter) {
  zdsp_fir_filter* f = (zdsp_fir_filter*)filter;
  /* A filter still waiting for its external buffer has nothing to clear and reports that as an
     error. */
  if (f->state == NULL) return ZDSP_ERR_BUSY;
  memset(f->state, 0, ((size_t)f->max_taps + (size_t)f->block) * sizeof(float));
  return ZDSP_OK;
}

int zdsp_fir_filter_process(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination,
                            int frames, int mode) {
  zdsp_fir_filter* f = (zdsp_fir_filter*)filter;
  if (frames <= 0) return ZDSP_OK;
  if (f->state == NULL) {
    memset(destination, 0, (size_t)frames * sizeof(float));
    return ZDSP_OK;
  }
  /* Other modes return before the input is stored, so the history stands still. */
  if (mode != ZDSP_MODE_WRITE && mode != ZDSP_MODE_ADD) return ZDSP_OK;
  const int h = history_length(f);
  /* Without coefficients the output is zero, but the loop still records the input, so taps bound
     later find a filled history. */
  const int n = f->coefficients != NULL ? f->coefficients->num_taps : 0;
  const float* rtaps = n > 0 ? f->coefficients->taps : NULL;
  if (n > f->max_taps) { /* coefficients grown past the history this filter was built for */
    ZDSP_ESCAPE(context, ZDSP_ERR_ARG);
    return ZDSP_ERR_ARG;
  }
  float* buffer = f->state;
  while (frames > 0) {
    int chunk = zdsp_min_int(frames, f->block);
    /* The input is copied before any output is written, so source and destination may be the same
       buffer. With 64 allocated and 16 active taps, new samples go in at 63 and the dot product
       starts at 63 - 15 = 48. */
    memcpy(buffer + h, source, (size_t)chunk * sizeof(float));
    float* out = mode == ZDSP_MODE_WRITE ? destination : f->scratch;
    if (n > 0)
      zdsp_fir_dot_f32(rtaps, n, buffer + (h - (n - 1)), out, chunk);
    else
      memset(out, 0, (size_t)chunk * sizeof(float));
    if (mode == ZDSP_MODE_ADD) zdsp_vector_add_inplace(destination, f->scratch, (uint32_t)chunk);
    /* Every filter keeps the full history, so filters of different lengths sharing this
     * buffer all find their newest samples in the same place. */
    if (h > 0) memmove(buffer, buffer + chunk, (size_t)h * sizeof(float));
    source += chunk;
    destination += chunk;
    frames -= chunk;
  }
  return ZDSP_OK;
}
