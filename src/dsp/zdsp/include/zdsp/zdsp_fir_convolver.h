#ifndef ZDSP_FIR_CONVOLVER_H
#define ZDSP_FIR_CONVOLVER_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_cell_loader.h"
#include "zdsp/zdsp_fir.h"
#include "zdsp/zdsp_matrix_processor.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Time-domain FIR filters between chosen inputs and outputs on a matrix processor. All filters
 * on one input share that input's history. The cell items are not double-buffered: load a
 * convolver only while it is not being processed.
 */

typedef struct zdsp_fir_convolver_config {
  int32_t max_taps;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t max_cells;
  int32_t frames;
} zdsp_fir_convolver_config;

typedef struct zdsp_fir_convolver_item {
  zdsp_fir_coefficients* coefficients;
  zdsp_fir_filter* filter; /* runs on its input's history */
} zdsp_fir_convolver_item;

typedef struct zdsp_fir_convolver {
  const zdsp_processor_ops* ops;
  const zdsp_cell_loader_ops* loader;
  zdsp_matrix_processor* matrix;
  float** histories;
  int32_t history_size; /* taps + frames */
  float* history_copy;  /* scratch */
  zdsp_fir_convolver_item* items;
  int32_t max_cells;
  int32_t frames;
  int32_t load_index;
  uint8_t diagonal;
  int32_t max_taps;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t last_input;        /* of the running process call */
  uint8_t shares_input;      /* the active set has an input with several cells */
  uint8_t next_shares_input; /* the same for the committed set that waits for the swap */
  int32_t loading_taps;      /* the longest cell of the set being loaded */
  int32_t response_length;   /* the longest cell of the committed set, less one */
} zdsp_fir_convolver;

void zdsp_fir_convolver_alloc(zdsp_allocator* allocator, zdsp_fir_convolver** out,
                              const zdsp_fir_convolver_config* config);
int zdsp_fir_convolver_init(zdsp_fir_convolver* convolver, const zdsp_fir_convolver_config* config);

int zdsp_fir_convolver_clear_cells(zdsp_processor* convolver);
/* 13 when every cell item is in use; 3 for a cell outside the configuration. */
int zdsp_fir_convolver_load_cell(zdsp_processor* convolver, int input, int output, const float* taps, int num_taps);
int zdsp_fir_convolver_load_commit(zdsp_processor* convolver);
int zdsp_fir_convolver_load_cancel(zdsp_processor* convolver);

int zdsp_fir_convolver_get_id(zdsp_processor* processor);
int zdsp_fir_convolver_get_latency(zdsp_processor* processor);
int zdsp_fir_convolver_get_response_length(zdsp_processor* processor);
int zdsp_fir_convolver_flush(zdsp_processor* processor);
int zdsp_fir_convolver_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
