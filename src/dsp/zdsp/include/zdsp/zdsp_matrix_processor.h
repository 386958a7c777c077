#ifndef ZDSP_MATRIX_PROCESSOR_H
#define ZDSP_MATRIX_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Routes inputs to outputs through cells, each a single-channel filter between one input and one
 * output; cells on the same output are summed. The cell set is double-buffered: a new set is
 * built on the idle bank and becomes active at the start of the next process call, where every
 * filter of the new set is flushed. At most 64 outputs.
 */

typedef struct zdsp_matrix_cell {
  zdsp_filter* filter;
  int32_t input;
  int32_t output;
} zdsp_matrix_cell;

/* Called before each cell is processed. */
typedef void (*zdsp_matrix_pre_process_fn)(void* user, int input, int output);

typedef struct zdsp_matrix_processor {
  const zdsp_processor_ops* ops;
  zdsp_matrix_cell* cells[2];
  int32_t num_cells[2];
  int32_t capacity;
  int32_t active;
  uint8_t building;     /* a new set is being built on the idle bank */
  uint8_t swap_pending; /* a committed set becomes active at the next process call */
  zdsp_matrix_pre_process_fn pre_process;
  void* pre_process_user;
} zdsp_matrix_processor;

void zdsp_matrix_processor_alloc(zdsp_allocator* allocator, zdsp_matrix_processor** out, int capacity);
int zdsp_matrix_processor_init(zdsp_matrix_processor* matrix, int capacity);

/* Appends a cell to the set being built (starting one when none is); 1 when it is full. */
int zdsp_matrix_processor_set_filter(zdsp_matrix_processor* matrix, int input, int output, zdsp_filter* filter);
/* Starts a new, empty set unless one is already being built. */
int zdsp_matrix_processor_clear(zdsp_matrix_processor* matrix);
/* Cells in the set being built; 0 when none is being built. */
int zdsp_matrix_processor_get_next_set_index(const zdsp_matrix_processor* matrix);
/* 1 when no set is being built. */
int zdsp_matrix_processor_commit(zdsp_matrix_processor* matrix);
int zdsp_matrix_processor_cancel(zdsp_matrix_processor* matrix);
/* The filter of the active cell for (input, output); 3 when there is none. */
int zdsp_matrix_processor_get_filter(const zdsp_matrix_processor* matrix, int input, int output, zdsp_filter** out);
int zdsp_matrix_processor_set_pre_process(zdsp_matrix_processor* matrix, zdsp_matrix_pre_process_fn callback,
                                          void* user);

int zdsp_matrix_processor_get_id(zdsp_processor* processor);
int zdsp_matrix_processor_get_latency(zdsp_processor* processor);
int zdsp_matrix_processor_flush(zdsp_processor* processor);
int zdsp_matrix_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs,
                                  int num_inputs, float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
