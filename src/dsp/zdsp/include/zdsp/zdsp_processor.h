#ifndef ZDSP_PROCESSOR_H
#define ZDSP_PROCESSOR_H

#include "zdsp/zdsp_context.h"
#include "zdsp/zdsp_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Processors tell their outputs (and inputs) apart by the bits of one 64-bit mask, so none serves
 * more channels than this; their alloc refuses a larger count. */
#define ZDSP_MAX_CHANNELS 64

/*
 * A processor record begins with a pointer to its type's constant table of operations: four that
 * every type has, and an optional fifth.
 * A concrete type declares its record as
 *     struct zdsp_gain_processor { const zdsp_processor_ops* ops; ...fields... };
 * and is handed around as zdsp_processor* (a cast of its address).
 */
typedef struct zdsp_processor zdsp_processor;

typedef struct zdsp_processor_ops {
  int (*get_id)(zdsp_processor* processor);
  int (*get_latency)(zdsp_processor* processor);
  int (*flush)(zdsp_processor* processor);
  /* inputs/outputs: arrays of channel pointers, each channel `frames` floats; mode ZDSP_MODE_*. */
  int (*process)(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                 float* const* outputs, int num_outputs, int frames, int mode);
  /* Optional (null: none beyond the latency): how many samples of past input the output depends
   * on, for the response that plays or is committed to play next (L - 1 for a filter of L taps).
   * From a flush the output is settled after the larger of this and the latency. */
  int (*get_response_length)(zdsp_processor* processor);
} zdsp_processor_ops;

struct zdsp_processor {
  const zdsp_processor_ops* ops;
};

/* A single-channel filter: one channel in, one out, a table of three operations. */
typedef struct zdsp_filter zdsp_filter;

typedef struct zdsp_filter_ops {
  int (*get_id)(zdsp_filter* filter);
  int (*flush)(zdsp_filter* filter);
  int (*process)(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination, int frames,
                 int mode);
} zdsp_filter_ops;

struct zdsp_filter {
  const zdsp_filter_ops* ops;
};

static inline int zdsp_processor_get_id(zdsp_processor* p) { return p->ops->get_id(p); }
static inline int zdsp_processor_get_latency(zdsp_processor* p) { return p->ops->get_latency(p); }
static inline int zdsp_processor_flush(zdsp_processor* p) { return p->ops->flush(p); }
static inline int zdsp_processor_get_response_length(zdsp_processor* p) {
  return p->ops->get_response_length != NULL ? p->ops->get_response_length(p) : 0;
}
/* Samples a processor must run from a flush before its output is what it would be had it run
 * all along: its latency or its response length, whichever is longer. */
static inline int zdsp_processor_get_settling(zdsp_processor* p) {
  int latency = zdsp_processor_get_latency(p);
  int response = zdsp_processor_get_response_length(p);
  return response > latency ? response : latency;
}
static inline int zdsp_processor_process(zdsp_processor* p, zdsp_context* context, float* const* inputs, int num_inputs,
                                         float* const* outputs, int num_outputs, int frames, int mode) {
  zdsp_context_yield(context);
  return p->ops->process(p, context, inputs, num_inputs, outputs, num_outputs, frames, mode);
}

static inline int zdsp_filter_get_id(zdsp_filter* f) { return f->ops->get_id(f); }
static inline int zdsp_filter_flush(zdsp_filter* f) { return f->ops->flush(f); }
static inline int zdsp_filter_process(zdsp_filter* f, zdsp_context* context, const float* source, float* destination,
                                      int frames, int mode) {
  zdsp_context_yield(context);
  return f->ops->process(f, context, source, destination, frames, mode);
}

#ifdef __cplusplus
}
#endif

#endif
