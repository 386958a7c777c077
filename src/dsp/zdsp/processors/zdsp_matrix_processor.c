/*
 * Routes inputs to outputs through a sparse list of cells, each naming an input, an output and the
 * filter between them; cells that share an output are summed. Two banks let a new set be prepared
 * while the other bank stays in use. A set is opened by adding a filter or by clear, closed by
 * commit or cancel, and a committed one takes over at the start of the next process call. Init
 * must come first, as it resets the counts and flags that all of this relies on.
 */
#include "zdsp/zdsp_matrix_processor.h"

#include <stdlib.h>
#include <string.h>

static const zdsp_processor_ops matrix_ops = {
    .get_id = zdsp_matrix_processor_get_id,
    .get_latency = zdsp_matrix_processor_get_latency,
    .flush = zdsp_matrix_processor_flush,
    .process = zdsp_matrix_processor_process,
    .get_response_length = NULL, /* settles at once */
};

void zdsp_matrix_processor_alloc(zdsp_allocator* allocator, zdsp_matrix_processor** out, int capacity) {
  if (capacity < 0) {
    zdsp_allocator_set_bad(allocator, "matrix: capacity (%d) error", capacity);
    return;
  }
  zdsp_matrix_processor* matrix = (zdsp_matrix_processor*)zdsp_alloc_persistent(allocator, 1, sizeof(*matrix), 1);
  /* Capacity counts cells, not channels. Each bank gets the full number, so a complete set fits
     beside the active one. */
  zdsp_matrix_cell* bank0 =
      (zdsp_matrix_cell*)zdsp_alloc_persistent(allocator, (size_t)capacity, sizeof(zdsp_matrix_cell), 0);
  zdsp_matrix_cell* bank1 =
      (zdsp_matrix_cell*)zdsp_alloc_persistent(allocator, (size_t)capacity, sizeof(zdsp_matrix_cell), 0);
  if (matrix == NULL || bank0 == NULL || bank1 == NULL) {
    zdsp_allocator_set_bad(allocator, "matrix: out of memory");
    return;
  }
  matrix->ops = &matrix_ops;
  matrix->cells[0] = bank0;
  matrix->cells[1] = bank1;
  matrix->capacity = capacity;
  if (out != NULL) *out = matrix;
}

int zdsp_matrix_processor_init(zdsp_matrix_processor* matrix, int capacity) {
  if (matrix == NULL) return ZDSP_ERR_ARG;
  /* The banks were laid out for the capacity given at alloc; a larger one would overrun them. */
  if (capacity < 0 || capacity > matrix->capacity) return ZDSP_ERR_ARG;
  matrix->capacity = capacity;
  matrix->num_cells[0] = 0;
  matrix->num_cells[1] = 0;
  if (capacity > 0) {
    memset(matrix->cells[0], 0, (size_t)capacity * sizeof(zdsp_matrix_cell));
    memset(matrix->cells[1], 0, (size_t)capacity * sizeof(zdsp_matrix_cell));
  }
  matrix->active = 0;
  matrix->building = 0;
  matrix->swap_pending = 0;
  matrix->pre_process = NULL;
  matrix->pre_process_user = NULL;
  return ZDSP_OK;
}

/* A new set is built on the idle bank. A committed set that has not become active yet lives on
 * that bank too: the new set supersedes it, so its pending swap is dropped rather than letting a
 * half-built set become active. */
static void begin_set(zdsp_matrix_processor* matrix) {
  if (matrix->building) return;
  matrix->swap_pending = 0;
  matrix->building = 1;
  matrix->num_cells[1 - matrix->active] = 0;
}

int zdsp_matrix_processor_set_filter(zdsp_matrix_processor* matrix, int input, int output, zdsp_filter* filter) {
  if (matrix == NULL) return ZDSP_ERR_ARG;
  /* A cell on an output the mask cannot tell apart would never be heard. */
  if (input < 0 || output < 0 || output >= ZDSP_MAX_CHANNELS) return ZDSP_ERR_ARG;
  /* The set is opened before the capacity check, so a call that fails with ZDSP_ERR_STATE leaves
     it open with its earlier cells, and commit or cancel still has to close it. */
  begin_set(matrix);
  int bank = 1 - matrix->active;
  if (matrix->num_cells[bank] >= matrix->capacity) return ZDSP_ERR_STATE;
  zdsp_matrix_cell* cell = &matrix->cells[bank][matrix->num_cells[bank]++];
  cell->filter = filter;
  cell->input = input;
  cell->output = output;
  return ZDSP_OK;
}

int zdsp_matrix_processor_clear(zdsp_matrix_processor* matrix) {
  if (matrix == NULL) return ZDSP_ERR_ARG;
  /* With no set open this starts an empty one; committing it as it is makes the next process call
     run no cells. */
  begin_set(matrix);
  return ZDSP_OK;
}

int zdsp_matrix_processor_get_next_set_index(const zdsp_matrix_processor* matrix) {
  if (matrix == NULL || !matrix->building) return 0;
  /* The count of cells added so far is also the slot the next added filter will take. */
  return matrix->num_cells[1 - matrix->active];
}

/* Orders by input, then by output. Commit sorts with this and the filter lookup searches with it,
   so both must keep using the same order. */
static int compare_cells(const void* a, const void* b) {
  const zdsp_matrix_cell* x = (const zdsp_matrix_cell*)a;
  const zdsp_matrix_cell* y = (const zdsp_matrix_cell*)b;
  if (x->input != y->input) return x->input < y->input ? -1 : 1;
  if (x->output != y->output) return x->output < y->output ? -1 : 1;
  return 0;
}

int zdsp_matrix_processor_commit(zdsp_matrix_processor* matrix) {
  if (matrix == NULL) return ZDSP_ERR_ARG;
  if (!matrix->building) return ZDSP_ERR_STATE;
  int bank = 1 - matrix->active;
  if (matrix->num_cells[bank] > 1) {
    qsort(matrix->cells[bank], (size_t)matrix->num_cells[bank], sizeof(zdsp_matrix_cell), compare_cells);
  }
  /* Sorting has to be finished before the swap is flagged, since a bank is searched and played as
     it stands once active. */
  matrix->building = 0;
  matrix->swap_pending = 1;
  return ZDSP_OK;
}

int zdsp_matrix_processor_cancel(zdsp_matrix_processor* matrix) {
  if (matrix == NULL) return ZDSP_ERR_ARG;
  if (!matrix->building) return ZDSP_ERR_STATE;
  matrix->building = 0;
  /* The active bank is untouched and keeps playing. A committed set that was still waiting when
     this one was opened does not come back. */
  matrix->num_cells[1 - matrix->active] = 0;
  return ZDSP_OK;
}

int zdsp_matrix_processor_get_filter(const zdsp_matrix_processor* matrix, int input, int output, zdsp_filter** out) {
  if (matrix == NULL || out == NULL) return ZDSP_ERR_ARG;
  zdsp_matrix_cell key;
  key.filter = NULL;
  key.input = input;
  key.output = output;
  /* Looks at the active bank, so a freshly committed set is not found until a process call has
     swapped it in. The filter in the key plays no part in the comparison. */
  const zdsp_matrix_cell* found =
      (const zdsp_matrix_cell*)bsearch(&key, matrix->cells[matrix->active], (size_t)matrix->num_cells[matrix->active],
                                       sizeof(zdsp_matrix_cell), compare_cells);
  if (found == NULL) return ZDSP_ERR_ARG;
  *out = found->filter;
  return ZDSP_OK;
}

int zdsp_matrix_processor_set_pre_process(zdsp_matrix_processor* matrix, zdsp_matrix_pre_process_fn callback,
                                          void* user) {
  if (matrix == NULL) return ZDSP_ERR_ARG;
  /* The callback belongs to no bank: it applies from the next process call on, without a commit,
     and init removes it. */
  matrix->pre_process = callback;
  matrix->pre_process_user = user;
  return ZDSP_OK;
}

int zdsp_matrix_processor_get_id(zdsp_processor* processor) {
  (void)processor;
  return ZDSP_ID_MATRIX_PROCESSOR;
}

int zdsp_matrix_processor_get_latency(zdsp_processor* processor) {
  (void)processor;
  return 0;
}

int zdsp_matrix_processor_flush(zdsp_processor* processor) {
  zdsp_matrix_processor* matrix = (zdsp_matrix_processor*)processor;
  /* Covers the idle bank too, which may hold a committed set still waiting for its swap. */
  for (int bank = 0; bank < 2; ++bank) {
    for (int i = 0; i < matrix->num_cells[bank]; ++i) {
      zdsp_filter* filter = matrix->cells[bank][i].filter;
      if (filter != NULL) zdsp_filter_flush(filter);
    }
  }
  return ZDSP_OK;
}

int zdsp_matrix_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs,
                                  int num_inputs, float* const* outputs, int num_outputs, int frames, int mode) {
  zdsp_matrix_processor* matrix = (zdsp_matrix_processor*)processor;
  /* Swapping only here means a block is served by one set from start to end. The filters of the
     new set are flushed, including those that were also in the old one, so they start from rest. */
  if (matrix->swap_pending) {
    matrix->active = 1 - matrix->active;
    int bank = matrix->active;
    for (int i = 0; i < matrix->num_cells[bank]; ++i) {
      zdsp_filter* filter = matrix->cells[bank][i].filter;
      if (filter != NULL) zdsp_filter_flush(filter);
    }
    matrix->swap_pending = 0;
  }

  uint64_t written = 0;
  const zdsp_matrix_cell* cells = matrix->cells[matrix->active];
  int count = matrix->num_cells[matrix->active];
  for (int i = 0; i < count; ++i) {
    const zdsp_matrix_cell* cell = &cells[i];
    /* Cells are stored without knowing the channel counts of a call, so those outside this call's
       range are passed over, as are cells without a filter. */
    if (cell->input < 0 || cell->input >= num_inputs || cell->output < 0 || cell->output >= num_outputs ||
        cell->filter == NULL) {
      continue;
    }
    if (matrix->pre_process != NULL) {
      matrix->pre_process(matrix->pre_process_user, cell->input, cell->output);
    }
    /* One bit per output marks what has been written in this call. The shift relies on outputs
       staying below ZDSP_MAX_CHANNELS, which must not exceed 64. */
    uint64_t bit = (uint64_t)1 << cell->output;
    /* Without output, a later cell on the same output must not start adding either. */
    int cell_mode = mode;
    /* The first cell on an output uses the caller's mode and later ones add. With cells (0,0),
       (0,1), (1,0) in write mode, the third finds bit 0 set and adds to the first one's result. */
    if ((written & bit) != 0 && mode != ZDSP_MODE_NONE) cell_mode = ZDSP_MODE_ADD;
    zdsp_filter_process(cell->filter, context, inputs[cell->input], outputs[cell->output], frames, cell_mode);
    written |= bit;
  }

  /* In write mode the caller expects every output to be filled, so those no cell reached are
     zeroed. The ZDSP_MAX_CHANNELS test keeps the shift within the mask; outputs above it cannot
     have been written. */
  if (mode == ZDSP_MODE_WRITE && frames > 0) {
    for (int o = 0; o < num_outputs; ++o) {
      if (o < ZDSP_MAX_CHANNELS && (written & ((uint64_t)1 << o)) != 0) continue;
      if (outputs[o] != NULL) memset(outputs[o], 0, (size_t)frames * sizeof(float));
    }
  }
  return ZDSP_OK;
}
