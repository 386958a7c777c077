#ifndef ZDSP_FIR_DELAY_PROCESSOR_H
#define ZDSP_FIR_DELAY_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_delay_line.h"
#include "zdsp/zdsp_fir.h"
#include "zdsp/zdsp_matrix_processor.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Per cell a FIR filter followed by a delay line, the delay settable per cell. */

/* One cell: a single-channel filter (type id 0). */
typedef struct zdsp_fir_delay_chain {
  const zdsp_filter_ops* ops;
  zdsp_fir_coefficients* coefficients;
  zdsp_fir_filter* filter;
  zdsp_delay_line* delay_line;
  float* scratch; /* frames floats */
} zdsp_fir_delay_chain;

typedef struct zdsp_fir_delay_processor {
  const zdsp_processor_ops* ops;
  zdsp_matrix_processor* matrix;
  zdsp_fir_delay_chain** chains;
  int32_t num_cells;
  int32_t frames;
  int32_t max_delay;
  int32_t max_taps;
  int32_t response_length; /* taps + delay - 1 of the longest chain of the committed set */
} zdsp_fir_delay_processor;

void zdsp_fir_delay_processor_alloc(zdsp_allocator* allocator, zdsp_fir_delay_processor** out, int max_delay,
                                    int max_taps, int cells, int frames);
/* spare is not used. Every chain starts silent, at the maximum delay, as cell i -> i. */
int zdsp_fir_delay_processor_init(zdsp_fir_delay_processor* processor, int max_delay, int spare, int cells, int frames);
/* Adds the next cell of a new set: taps (null keeps the chain's filter) and delay. */
int zdsp_fir_delay_processor_set(zdsp_fir_delay_processor* processor, int input, int output, int delay,
                                 const float* taps, int num_taps);
int zdsp_fir_delay_processor_commit(zdsp_fir_delay_processor* processor);

int zdsp_fir_delay_processor_get_id(zdsp_processor* processor);
int zdsp_fir_delay_processor_get_latency(zdsp_processor* processor);
int zdsp_fir_delay_processor_get_response_length(zdsp_processor* processor);
int zdsp_fir_delay_processor_flush(zdsp_processor* processor);
int zdsp_fir_delay_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs,
                                     int num_inputs, float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
