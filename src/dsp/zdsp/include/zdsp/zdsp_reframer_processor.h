#ifndef ZDSP_REFRAMER_PROCESSOR_H
#define ZDSP_REFRAMER_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Lets an inner processor that works on whole blocks be driven with any number of frames per
 * call. The output of a block comes out during the following block: one block of latency.
 */
typedef struct zdsp_reframer_processor {
  const zdsp_processor_ops* ops;
  float** input_buffers;
  float** output_buffers;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t block;
  int32_t position;
  zdsp_processor* inner;
  int32_t allocated_inputs;
  int32_t allocated_outputs;
  int32_t allocated_block;
} zdsp_reframer_processor;

void zdsp_reframer_processor_alloc(zdsp_allocator* allocator, zdsp_reframer_processor** out, int num_inputs,
                                   int num_outputs, int block);
int zdsp_reframer_processor_init(zdsp_reframer_processor* reframer, int num_inputs, int num_outputs, int block,
                                 zdsp_processor* inner);

int zdsp_reframer_processor_get_id(zdsp_processor* processor);
int zdsp_reframer_processor_get_latency(zdsp_processor* processor);
int zdsp_reframer_processor_get_response_length(zdsp_processor* processor);
int zdsp_reframer_processor_flush(zdsp_processor* processor);
int zdsp_reframer_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs,
                                    int num_inputs, float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
