/*
 * Gives each cell of a matrix a FIR filter followed by a delay line. The pair forms a chain that
 * poses as an ordinary filter, so the matrix processor can route it without knowing about the two
 * stages. Init builds a silent diagonal set and commits it; after that, callers describe a new set
 * with one call per cell and commit it as a whole. The commit also records how long the longest
 * chain of the set responds.
 */
#include "zdsp/zdsp_fir_delay_processor.h"

#include <string.h>

static int chain_get_id(zdsp_filter* filter) {
  (void)filter;
  return ZDSP_ID_GAIN_FILTER; /* the FIR-delay chain shares id 0 */
}

/* Both stages hold past signal: clearing the filter alone would still let the samples waiting in
   the delay line come out. */
static int chain_flush(zdsp_filter* filter) {
  zdsp_fir_delay_chain* chain = (zdsp_fir_delay_chain*)filter;
  zdsp_filter_flush((zdsp_filter*)chain->filter);
  zdsp_filter_flush((zdsp_filter*)chain->delay_line);
  return ZDSP_OK;
}

static int chain_process(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination,
                         int frames, int mode) {
  zdsp_fir_delay_chain* chain = (zdsp_fir_delay_chain*)filter;
  /* The first stage always writes to scratch, and only the delay line applies the caller's mode.
     In add mode the result is therefore added once, and the delay line keeps receiving input in
     every mode. */
  zdsp_filter_process((zdsp_filter*)chain->filter, context, source, chain->scratch, frames, ZDSP_MODE_WRITE);
  return zdsp_filter_process((zdsp_filter*)chain->delay_line, context, chain->scratch, destination, frames, mode);
}

static const zdsp_filter_ops chain_ops = {
    .get_id = chain_get_id,
    .flush = chain_flush,
    .process = chain_process,
};

static const zdsp_processor_ops fir_delay_ops = {
    .get_id = zdsp_fir_delay_processor_get_id,
    .get_latency = zdsp_fir_delay_processor_get_latency,
    .flush = zdsp_fir_delay_processor_flush,
    .process = zdsp_fir_delay_processor_process,
    .get_response_length = zdsp_fir_delay_processor_get_response_length,
};

/* All limits are fixed here; a count of 0 cells is accepted, while frames must be positive. */
void zdsp_fir_delay_processor_alloc(zdsp_allocator* allocator, zdsp_fir_delay_processor** out, int max_delay,
                                    int max_taps, int cells, int frames) {
  if (max_delay < 0 || max_taps < 0 || cells < 0 || frames <= 0) {
    zdsp_allocator_set_bad(allocator, "fir delay: configuration error");
    return;
  }
  uint64_t saved[ZDSP_NUM_BANKS];
  zdsp_fir_delay_processor* processor =
      (zdsp_fir_delay_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*processor), 1);
  zdsp_fir_delay_chain** chains =
      (zdsp_fir_delay_chain**)zdsp_alloc_persistent(allocator, (size_t)cells, sizeof(zdsp_fir_delay_chain*), 1);
  int store = !zdsp_in_safe_space(chains);
  for (int c = 0; c < cells; ++c) {
    zdsp_fir_delay_chain* chain = (zdsp_fir_delay_chain*)zdsp_alloc_persistent(allocator, 1, sizeof(*chain), 1);
    /* The chain's scratch stays below its own members' scratch (the filter may use its own while
     * the chain's holds the filtered block); sibling chains overlay each other. */
    uint64_t chain_saved[ZDSP_NUM_BANKS];
    zdsp_allocator_get_current_scratch_offset(allocator, chain_saved);
    float* scratch = (float*)zdsp_alloc_scratch(allocator, (size_t)frames, sizeof(float));
    zdsp_fir_coefficients* coefficients = NULL;
    /* Taken above the chain's own block, whereas chain_saved lies below it. Restoring this one
       lets the three members overlay each other without reaching that block; restoring chain_saved
       at the end gives the block back for the next chain. */
    zdsp_allocator_get_current_scratch_offset(allocator, saved);
    zdsp_fir_coefficients_alloc(allocator, &coefficients, max_taps);
    zdsp_allocator_restore_scratch_offset(allocator, saved);
    zdsp_fir_filter* filter = NULL;
    zdsp_fir_filter_alloc(allocator, &filter, max_taps, frames, 0);
    zdsp_allocator_restore_scratch_offset(allocator, saved);
    zdsp_delay_line* line = NULL;
    zdsp_delay_line_alloc(allocator, &line, max_delay, frames);
    zdsp_allocator_restore_scratch_offset(allocator, chain_saved);
    /* The chain and the array of chains are separate allocations, so each is tested on its own
       before anything is stored in it. */
    if (!zdsp_in_safe_space(chain)) {
      chain->ops = &chain_ops;
      chain->scratch = scratch;
      chain->coefficients = coefficients;
      chain->filter = filter;
      chain->delay_line = line;
    }
    if (store) chains[c] = chain;
  }
  zdsp_matrix_processor* matrix = NULL;
  zdsp_allocator_get_current_scratch_offset(allocator, saved);
  zdsp_matrix_processor_alloc(allocator, &matrix, cells);
  zdsp_allocator_restore_scratch_offset(allocator, saved);
  if (!zdsp_allocator_good(allocator)) return;

  processor->ops = &fir_delay_ops;
  processor->matrix = matrix;
  processor->chains = chains;
  processor->num_cells = cells;
  processor->frames = frames;
  processor->max_delay = max_delay;
  processor->max_taps = max_taps;
  if (out != NULL) *out = processor;
}

/* Prepares cell c to lead from input c to output c with a delay of max_delay, and commits that
   set. The spare argument has no effect. */
int zdsp_fir_delay_processor_init(zdsp_fir_delay_processor* processor, int max_delay, int spare, int cells,
                                  int frames) {
  (void)spare;
  if (processor == NULL) return ZDSP_ERR_ARG;
  if (max_delay < 0 || max_delay > processor->max_delay || cells < 0 || cells > processor->num_cells ||
      frames != processor->frames) {
    return ZDSP_ERR_ARG;
  }
  /* A smaller count becomes the limit for later calls, including the next init. The delay limit is
     not lowered: after an alloc for 1000 and an init with 100, a cell may still be set to 500. */
  processor->num_cells = cells;
  int status = zdsp_matrix_processor_init(processor->matrix, cells);
  /* The status in the loop condition stops at the first failure, and the set is then not
     committed. */
  for (int c = 0; c < cells && status == ZDSP_OK; ++c) {
    zdsp_fir_delay_chain* chain = processor->chains[c];
    /* No taps yet: the filter outputs silence until a cell is set. */
    status = zdsp_fir_coefficients_init(chain->coefficients, NULL, 0);
    /* No shared history is passed in, so cells on the same input need no saving and restoring
       between them. */
    if (status == ZDSP_OK) status = zdsp_fir_filter_init(chain->filter, chain->coefficients, frames, NULL);
    if (status == ZDSP_OK) status = zdsp_delay_line_init(chain->delay_line, max_delay, frames);
    if (status == ZDSP_OK) status = zdsp_delay_line_set_delay(chain->delay_line, max_delay);
    if (status == ZDSP_OK) {
      status = zdsp_matrix_processor_set_filter(processor->matrix, c, c, (zdsp_filter*)chain);
    }
  }
  if (status != ZDSP_OK) return status;
  return zdsp_fir_delay_processor_commit(processor);
}

/* Configures the next chain of the set being built. If taps is null, num_taps is ignored and the
   chain keeps the coefficients it already has. */
int zdsp_fir_delay_processor_set(zdsp_fir_delay_processor* processor, int input, int output, int delay,
                                 const float* taps, int num_taps) {
  if (processor == NULL) return ZDSP_ERR_ARG;
  if (delay < 0 || delay > processor->max_delay) return ZDSP_ERR_ARG;
  if (taps != NULL && (num_taps < 0 || num_taps > processor->max_taps)) return ZDSP_ERR_ARG;
  /* The chain is chosen by its position in the set, not by input or output. A call without taps
     thus reuses whatever was last loaded at that position, which makes the order of the calls
     matter. */
  int index = zdsp_matrix_processor_get_next_set_index(processor->matrix);
  if (index >= processor->num_cells) return ZDSP_ERR_STATE;
  zdsp_fir_delay_chain* chain = processor->chains[index];
  int status;
  if (taps != NULL) {
    status = zdsp_fir_coefficients_init(chain->coefficients, taps, num_taps);
    if (status != ZDSP_OK) return status;
    status = zdsp_fir_filter_init(chain->filter, chain->coefficients, processor->frames, NULL);
    if (status != ZDSP_OK) return status;
  }
  /* The line is initialised for exactly this delay, not for the maximum, and then set to its full
     length. */
  status = zdsp_delay_line_init(chain->delay_line, delay, processor->frames);
  if (status != ZDSP_OK) return status;
  status = zdsp_delay_line_set_delay(chain->delay_line, delay);
  if (status != ZDSP_OK) return status;
  /* Registration comes last, so a chain whose setup failed never enters the set. */
  return zdsp_matrix_processor_set_filter(processor->matrix, input, output, (zdsp_filter*)chain);
}

/* The chains of the set being built, taps and delay, before the commit sorts them. */
static int32_t longest_chain(const zdsp_fir_delay_processor* processor) {
  const zdsp_matrix_processor* matrix = processor->matrix;
  /* The set under construction sits in the bank that is not active. */
  const int bank = 1 - matrix->active;
  int32_t longest = 0;
  for (int i = 0; i < matrix->num_cells[bank]; ++i) {
    const zdsp_fir_delay_chain* chain = (const zdsp_fir_delay_chain*)matrix->cells[bank][i].filter;
    if (chain == NULL) continue;
    /* N taps reach N - 1 samples back and the delay shifts them further: 64 taps behind a delay of
       100 give 163. No taps and no delay give -1, which loses against the initial 0. */
    int32_t length = chain->coefficients->num_taps + chain->delay_line->delay - 1;
    if (length > longest) longest = length;
  }
  return longest;
}

int zdsp_fir_delay_processor_commit(zdsp_fir_delay_processor* processor) {
  if (processor == NULL) return ZDSP_ERR_ARG;
  /* Measured before the commit changes the state of the set. If none is being built, the idle bank
     describes nothing new and the length is taken as 0. */
  int32_t longest = processor->matrix->building ? longest_chain(processor) : 0;
  int status = zdsp_matrix_processor_commit(processor->matrix);
  /* A refused commit keeps the length of the earlier set. */
  if (status == ZDSP_OK) processor->response_length = longest;
  return status;
}

int zdsp_fir_delay_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZDSP_ID_FIR_DELAY_PROCESSOR;
}

int zdsp_fir_delay_processor_get_latency(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

/* Reports the value stored by the last successful commit, or 0 for a null processor. */
int zdsp_fir_delay_processor_get_response_length(zdsp_processor* processor) {
  zdsp_fir_delay_processor* fd = (zdsp_fir_delay_processor*)processor;
  return fd == NULL ? 0 : fd->response_length;
}

int zdsp_fir_delay_processor_flush(zdsp_processor* processor) {
  zdsp_fir_delay_processor* fd = (zdsp_fir_delay_processor*)processor;
  return zdsp_matrix_processor_flush((zdsp_processor*)fd->matrix);
}

int zdsp_fir_delay_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs,
                                     int num_inputs, float* const* outputs, int num_outputs, int frames, int mode) {
  zdsp_fir_delay_processor* fd = (zdsp_fir_delay_processor*)processor;
  /* The filters' histories and the chains' scratch hold one block. */
  if (frames > fd->frames) {
    ZDSP_ESCAPE(context, ZDSP_ERR_FRAMES);
    return ZDSP_ERR_FRAMES;
  }
  /* Blocks shorter than the configured size are passed on as they are. The mode goes through
     unchanged, as each chain leaves it to its delay line. */
  return zdsp_matrix_processor_process((zdsp_processor*)fd->matrix, context, inputs, num_inputs, outputs, num_outputs,
                                       frames, mode);
}
