/*
 * Declares a processor that copies each input channel to the output of the same index or gives
 * silence, depending on one flag; callers reach it through the zdsp_processor_* wrappers, which
 * dispatch on ops.
 */
#ifndef ZDSP_UNIT_PROCESSOR_H
#define ZDSP_UNIT_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Passes input i to output i (pass = 1) or produces silence (pass = 0). */
typedef struct zdsp_unit_processor {
  /* Must stay first: the record is handled as a zdsp_processor*, which sees nothing but this
     pointer. */
  const zdsp_processor_ops* ops;
  uint8_t pass;
} zdsp_unit_processor;

void zdsp_unit_processor_alloc(zdsp_allocator* allocator, zdsp_unit_processor** out, int pass);

int zdsp_unit_processor_get_id(zdsp_processor* processor);
int zdsp_unit_processor_get_latency(zdsp_processor* processor);
int zdsp_unit_processor_flush(zdsp_processor* processor);
int zdsp_unit_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                                float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
