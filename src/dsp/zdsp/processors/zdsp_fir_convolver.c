/*
 * Runs a set of FIR cells, each leading from one input to one output, on top of a matrix processor
 * that does the routing. Cells are loaded one by one into consecutive items and then committed as
 * a set, which the matrix takes over at the start of a following process call. All cells on one
 * input work on the same history buffer, so a callback ahead of each cell saves or restores that
 * buffer when an input is used more than once. Init has to come before loading, because it clears
 * the histories and the load position.
 */
#include "zdsp/zdsp_fir_convolver.h"
#include "zdsp_internal.h"

#include <string.h>

static const zdsp_processor_ops fir_convolver_ops = {
    .get_id = zdsp_fir_convolver_get_id,
    .get_latency = zdsp_fir_convolver_get_latency,
    .flush = zdsp_fir_convolver_flush,
    .process = zdsp_fir_convolver_process,
    .get_response_length = zdsp_fir_convolver_get_response_length,
};

/* Unlike the table above, this one is filled by position, so the order of the entries must follow
   the order of the struct's fields. */
static const zdsp_cell_loader_ops fir_convolver_loader = {
    zdsp_fir_convolver_clear_cells,
    zdsp_fir_convolver_load_cell,
    zdsp_fir_convolver_load_commit,
    zdsp_fir_convolver_load_cancel,
};

static void save_offsets(zdsp_allocator* allocator, uint64_t saved[ZDSP_NUM_BANKS]) {
  zdsp_allocator_get_current_scratch_offset(allocator, saved);
}

static void restore_offsets(zdsp_allocator* allocator, const uint64_t saved[ZDSP_NUM_BANKS]) {
  zdsp_allocator_restore_scratch_offset(allocator, saved);
}

/* A rejected configuration marks the allocator bad and returns without touching out. */
void zdsp_fir_convolver_alloc(zdsp_allocator* allocator, zdsp_fir_convolver** out,
                              const zdsp_fir_convolver_config* config) {
  if (config == NULL || config->max_taps < 0 || config->num_inputs <= 0 || config->num_outputs <= 0 ||
      config->frames <= 0) {
    zdsp_allocator_set_bad(allocator, "fir convolver: configuration error");
    return;
  }
  if (config->num_inputs > ZDSP_MAX_CHANNELS || config->num_outputs > ZDSP_MAX_CHANNELS) {
    zdsp_allocator_set_bad(allocator, "fir convolver: channels (%d in, %d out) error", config->num_inputs,
                           config->num_outputs);
    return;
  }
  int min_io = zdsp_min_int(config->num_inputs, config->num_outputs);
  /* For 2 inputs and 3 outputs the accepted range is 2 to 6 cells. The product is formed in 64
     bits so that large channel counts cannot overflow an int. */
  if (config->max_cells < min_io || (int64_t)config->max_cells > (int64_t)config->num_inputs * config->num_outputs) {
    zdsp_allocator_set_bad(allocator, "fir convolver: max_num_cells (%d) error", config->max_cells);
    return;
  }
  /* Room for the past samples the taps reach back to plus one new block: 100 taps and 64 frames
     need 164 floats. */
  size_t history_size = (size_t)config->max_taps + (size_t)config->frames;
  uint64_t saved[ZDSP_NUM_BANKS];

  zdsp_fir_convolver* convolver = (zdsp_fir_convolver*)zdsp_alloc_persistent(allocator, 1, sizeof(*convolver), 1);
  zdsp_fir_convolver_item* items = (zdsp_fir_convolver_item*)zdsp_alloc_persistent(allocator, (size_t)config->max_cells,
                                                                                   sizeof(zdsp_fir_convolver_item), 1);
  float** histories = (float**)zdsp_alloc_persistent(allocator, (size_t)config->num_inputs, sizeof(float*), 1);
  int store_histories = !zdsp_in_safe_space(histories);
  for (int i = 0; i < config->num_inputs; ++i) {
    float* history = (float*)zdsp_alloc_persistent(allocator, history_size, sizeof(float), 1);
    if (store_histories) histories[i] = history;
  }
  /* Reserved outside the save and restore pairs below, so no filter's scratch can overlay it. The
     copy made for the first cell of an input must survive until the last cell of that input has
     run. */
  float* history_copy = (float*)zdsp_alloc_scratch(allocator, history_size, sizeof(float));

  int store_items = !zdsp_in_safe_space(items);
  for (int c = 0; c < config->max_cells; ++c) {
    zdsp_fir_coefficients* coefficients = NULL;
    zdsp_fir_filter* filter = NULL;
    /* Each member starts from the same scratch offset again, so the scratch need does not add up
       over the cells. */
    save_offsets(allocator, saved);
    zdsp_fir_coefficients_alloc(allocator, &coefficients, config->max_taps);
    restore_offsets(allocator, saved);
    save_offsets(allocator, saved);
    /* No history is bound yet; loading a cell later hands the filter the buffer of its input. */
    zdsp_fir_filter_alloc(allocator, &filter, config->max_taps, config->frames, 1);
    restore_offsets(allocator, saved);
    if (store_items) {
      items[c].coefficients = coefficients;
      items[c].filter = filter;
    }
  }
  zdsp_matrix_processor* matrix = NULL;
  save_offsets(allocator, saved);
  zdsp_matrix_processor_alloc(allocator, &matrix, config->max_cells);
  restore_offsets(allocator, saved);
  /* The structure is filled only after all requests succeeded, because otherwise its pointer may
     not refer to usable memory. */
  if (!zdsp_allocator_good(allocator)) return;

  convolver->ops = &fir_convolver_ops;
  convolver->loader = &fir_convolver_loader;
  convolver->matrix = matrix;
  convolver->histories = histories;
  convolver->history_copy = history_copy;
  convolver->items = items;
  convolver->max_taps = config->max_taps;
  convolver->num_inputs = config->num_inputs;
  convolver->num_outputs = config->num_outputs;
  convolver->max_cells = config->max_cells;
  convolver->frames = config->frames;
  convolver->history_size = (int32_t)history_size;
  if (out != NULL) *out = convolver;
}

/* Accepts the alloc-time configuration, with max_cells as the one value that may be lower, and
   drops all signal history. */
int zdsp_fir_convolver_init(zdsp_fir_convolver* convolver, const zdsp_fir_convolver_config* config) {
  if (convolver == NULL || config == NULL) return ZDSP_ERR_ARG;
  /* Everything was laid out for the configuration given at alloc. */
  if (config->max_taps != convolver->max_taps || config->num_inputs != convolver->num_inputs ||
      config->num_outputs != convolver->num_outputs || config->max_cells > convolver->max_cells ||
      config->max_cells < 0 || config->frames != convolver->frames) {
    return ZDSP_ERR_ARG;
  }
  convolver->ops = &fir_convolver_ops;
  convolver->loader = &fir_convolver_loader;
  /* This also becomes the upper limit for the next init, so a lowered cell count cannot be raised
     again. */
  convolver->max_cells = config->max_cells;
  convolver->frames = config->frames;
  convolver->history_size = config->max_taps + config->frames;
  int min_io = zdsp_min_int(config->num_inputs, config->num_outputs);
  /* Judged by count alone: 2 inputs, 2 outputs and 2 cells count as diagonal, 4 cells do not.
     Whether two cells really meet on one input is found out at commit. */
  convolver->diagonal = min_io == config->max_cells;
  convolver->load_index = 0;
  convolver->loading_taps = 0;
  convolver->response_length = 0;
  /* No valid input has index -1, so the first cell to run is bound to save its history, not
     restore one. */
  convolver->last_input = -1;
  convolver->shares_input = 0;
  convolver->next_shares_input = 0;
  for (int i = 0; i < convolver->num_inputs; ++i) {
    memset(convolver->histories[i], 0, (size_t)convolver->history_size * sizeof(float));
  }
  return zdsp_matrix_processor_init(convolver->matrix, config->max_cells);
}

/* Loading starts again at item 0. The response length stays as it was, since only a commit changes
   it. */
int zdsp_fir_convolver_clear_cells(zdsp_processor* processor) {
  zdsp_fir_convolver* convolver = (zdsp_fir_convolver*)processor;
  if (convolver == NULL) return ZDSP_ERR_ARG;
  convolver->load_index = 0;
  zdsp_matrix_processor_clear(convolver->matrix);
  return ZDSP_OK;
}

/* Fills the next free item and registers it with the matrix; once max_cells items are used the
   call returns ZDSP_ERR_BUSY. A null taps pointer is accepted if num_taps is 0. */
int zdsp_fir_convolver_load_cell(zdsp_processor* processor, int input, int output, const float* taps, int num_taps) {
  zdsp_fir_convolver* convolver = (zdsp_fir_convolver*)processor;
  if (convolver == NULL) return ZDSP_ERR_ARG;
  if (convolver->load_index >= convolver->max_cells) return ZDSP_ERR_BUSY;
  /* The coefficient records and histories hold max_taps; the histories exist per input. */
  if (input < 0 || input >= convolver->num_inputs || output < 0 || output >= convolver->num_outputs || num_taps < 0 ||
      num_taps > convolver->max_taps || (taps == NULL && num_taps > 0)) {
    return ZDSP_ERR_ARG;
  }
  /* The first cell of a set restarts the search for the longest one, because a cancelled set
     leaves its value behind. */
  if (convolver->load_index == 0) convolver->loading_taps = 0;
  if (num_taps > convolver->loading_taps) convolver->loading_taps = num_taps;
  zdsp_fir_convolver_item* item = &convolver->items[convolver->load_index];
  /* Registered before the item is touched, so if the matrix refuses the cell, the item and the
     load position stay unchanged. */
  int status = zdsp_matrix_processor_set_filter(convolver->matrix, input, output, (zdsp_filter*)item->filter);
  if (status != ZDSP_OK) return status;
  status = zdsp_fir_coefficients_init(item->coefficients, taps, num_taps);
  if (status == ZDSP_OK) {
    status = zdsp_fir_filter_init(item->filter, item->coefficients, convolver->frames, convolver->histories[input]);
  }
  /* Advances even if the coefficients or the filter failed to initialise, as the matrix already
     refers to this item's filter. */
  convolver->load_index++;
  return status;
}

int zdsp_fir_convolver_load_commit(zdsp_processor* processor) {
  zdsp_fir_convolver* convolver = (zdsp_fir_convolver*)processor;
  if (convolver == NULL) return ZDSP_ERR_ARG;
  /* Reset ahead of the status check, so loading restarts at item 0 even after a refused commit. */
  convolver->load_index = 0;
  int status = zdsp_matrix_processor_commit(convolver->matrix);
  if (status != ZDSP_OK) return status;
  /* A set as small as a diagonal may still put two cells on one input; those cells must share
   * that input's history like the cells of a full matrix. The committed set is sorted by input
   * and waits on the idle bank until the next process call. */
  const zdsp_matrix_processor* matrix = convolver->matrix;
  /* There are two banks, 0 and 1, so subtracting the active one gives the other. */
  const int bank = 1 - matrix->active;
  const zdsp_matrix_cell* cells = matrix->cells[bank];
  /* The last of N taps acts N - 1 samples after its input: 100 taps give 99, and a set without
     taps gives 0. */
  convolver->response_length = convolver->loading_taps > 0 ? convolver->loading_taps - 1 : 0;
  convolver->loading_taps = 0;
  /* Kept apart from shares_input because the previous set stays in use until process performs the
     swap. */
  convolver->next_shares_input = 0;
  /* Sorting puts cells of the same input side by side, so comparing neighbours is enough: inputs
     0, 1, 1 are caught at i = 2. Sets of 0 or 1 cells skip the loop. */
  for (int i = 1; i < matrix->num_cells[bank]; ++i) {
    if (cells[i].input == cells[i - 1].input) convolver->next_shares_input = 1;
  }
  return ZDSP_OK;
}

/* The longest tap count is left alone here; the next first load resets it. */
int zdsp_fir_convolver_load_cancel(zdsp_processor* processor) {
  zdsp_fir_convolver* convolver = (zdsp_fir_convolver*)processor;
  if (convolver == NULL) return ZDSP_ERR_ARG;
  convolver->load_index = 0;
  return zdsp_matrix_processor_cancel(convolver->matrix);
}

int zdsp_fir_convolver_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZDSP_ID_FIR_CONVOLVER;
}

int zdsp_fir_convolver_get_latency(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

int zdsp_fir_convolver_get_response_length(zdsp_processor* processor) {
  zdsp_fir_convolver* convolver = (zdsp_fir_convolver*)processor;
  return convolver == NULL ? 0 : convolver->response_length;
}

int zdsp_fir_convolver_flush(zdsp_processor* processor) {
  zdsp_fir_convolver* convolver = (zdsp_fir_convolver*)processor;
  return zdsp_matrix_processor_flush((zdsp_processor*)convolver->matrix);
}

/* Every cell on an input starts from that input's history as it was before the block: the first
 * cell of an input saves it, every later cell of the same input restores it. */
static void share_history(void* user, int input, int output) {
  (void)output;
  zdsp_fir_convolver* convolver = (zdsp_fir_convolver*)user;
  size_t bytes = (size_t)convolver->history_size * sizeof(float);
  /* For cells 0 to 0, 0 to 1 and 1 to 0 the steps are save, restore, save. Without the restore,
     the second cell would start from a history that the first had already moved on by this block.
     One copy is enough only because the cells arrive sorted by input. */
  if (input == convolver->last_input) {
    memcpy(convolver->histories[input], convolver->history_copy, bytes);
  } else {
    memcpy(convolver->history_copy, convolver->histories[input], bytes);
    convolver->last_input = input;
  }
}

int zdsp_fir_convolver_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode) {
  zdsp_fir_convolver* convolver = (zdsp_fir_convolver*)processor;
  /* The histories hold one block behind the taps. */
  if (frames > convolver->frames) {
    ZDSP_ESCAPE(context, ZDSP_ERR_FRAMES);
    return ZDSP_ERR_FRAMES;
  }
  /* The matrix takes a committed set at the start of this call. */
  if (convolver->matrix->swap_pending) convolver->shares_input = convolver->next_shares_input;
  /* A diagonal set with distinct inputs needs no copying, so the callback is removed and the
     memcpy per cell is saved. */
  if (!convolver->diagonal || convolver->shares_input) {
    /* The saved copy is out of date once a block has ended. With a single input, a leftover 0 here
       would make the first cell restore the history of the previous block. */
    convolver->last_input = -1;
    zdsp_matrix_processor_set_pre_process(convolver->matrix, share_history, convolver);
  } else {
    zdsp_matrix_processor_set_pre_process(convolver->matrix, NULL, NULL);
  }
  return zdsp_matrix_processor_process((zdsp_processor*)convolver->matrix, context, inputs, num_inputs, outputs,
                                       num_outputs, frames, mode);
}
