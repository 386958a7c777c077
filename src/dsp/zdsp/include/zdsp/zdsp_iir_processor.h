#ifndef ZDSP_IIR_PROCESSOR_H
#define ZDSP_IIR_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_iir.h"
#include "zdsp/zdsp_matrix_processor.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Channel i to output i through an IIR filter each, all on one shared coefficient record, so an
 * update of the coefficients reaches every channel at once. */
typedef struct zdsp_iir_processor {
  const zdsp_processor_ops* ops;
  zdsp_iir_filter** filters;
  int32_t num_channels;
  zdsp_matrix_processor* matrix;
} zdsp_iir_processor;

/* spare is not used; it is kept for callers that pass it. */
void zdsp_iir_processor_alloc(zdsp_allocator* allocator, zdsp_iir_processor** out, int channels, int sections,
                              int spare);
int zdsp_iir_processor_init(zdsp_iir_processor* processor, zdsp_iir_coefficients* coefficients, int channels);

int zdsp_iir_processor_get_id(zdsp_processor* processor);
int zdsp_iir_processor_get_latency(zdsp_processor* processor);
int zdsp_iir_processor_flush(zdsp_processor* processor);
int zdsp_iir_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
