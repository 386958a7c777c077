#ifndef ZDSP_CHAIN_PROCESSOR_H
#define ZDSP_CHAIN_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Runs a list of processors one after the other. Members between the first and the last write
 * into two alternating sets of scratch buffers, so a member never reads and writes the same set.
 */

/* Allocates the index-th member and reports its channel counts; a null processor ends the list. */
typedef void (*zdsp_chain_element_fn)(zdsp_allocator* allocator, zdsp_processor** processor, void* user, int index,
                                      int* num_inputs, int* num_outputs);

typedef struct zdsp_chain_node {
  struct zdsp_chain_node* next;
  zdsp_processor* processor;
  int32_t num_inputs;
  int32_t num_outputs;
} zdsp_chain_node;

typedef struct zdsp_chain_processor {
  const zdsp_processor_ops* ops;
  zdsp_chain_node* first;
  int32_t num_processors;
  int32_t frames;
  int32_t capacity; /* max(inputs, outputs) given at alloc */
  float** set_a;
  float** set_b;
  int32_t allocated_frames;   /* the scratch buffers hold this many frames */
  int32_t allocated_capacity; /* and this many channels per set */
} zdsp_chain_processor;

void zdsp_chain_processor_alloc(zdsp_allocator* allocator, zdsp_chain_processor** out, int num_inputs, int num_outputs,
                                int frames, zdsp_chain_element_fn element, void* user);
int zdsp_chain_processor_init(zdsp_chain_processor* chain, int num_inputs, int num_outputs, int frames);
int zdsp_chain_processor_get_num_processors(const zdsp_chain_processor* chain);
zdsp_processor* zdsp_chain_processor_get_processor(const zdsp_chain_processor* chain, int index);

int zdsp_chain_processor_get_id(zdsp_processor* processor);
int zdsp_chain_processor_get_latency(zdsp_processor* processor);
int zdsp_chain_processor_get_response_length(zdsp_processor* processor);
int zdsp_chain_processor_flush(zdsp_processor* processor);
int zdsp_chain_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                                 float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
