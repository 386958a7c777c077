#ifndef ZDSP_GAIN_PROCESSOR_H
#define ZDSP_GAIN_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_matrix_processor.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One channel's gain; a new target is reached over a linear ramp of the configured length. The
 * gain may be set from a control thread while the audio thread processes: the setter publishes
 * the target and ramp and counts the change; the audio thread takes the change at its next call. */
typedef struct zdsp_gain_filter {
  const zdsp_filter_ops* ops;
  float target;         /* the last gain set (control side) */
  int32_t pending_ramp; /* the ramp length of the last change, 0 for a jump */
  uint32_t changes;     /* counts the changes set */
  /* Audio side. */
  uint32_t seen;     /* the changes taken so far */
  float ramp_target; /* the gain being ramped to, or held */
  float current;
  float step;
  int32_t remaining_ramp; /* samples left in the running ramp */
} zdsp_gain_filter;

/* Channel i to output i through a gain filter each. */
typedef struct zdsp_gain_processor {
  const zdsp_processor_ops* ops;
  zdsp_matrix_processor* matrix;
  zdsp_gain_filter** filters;
  int32_t num_channels;
  int32_t ramp_length;
} zdsp_gain_processor;

void zdsp_gain_processor_alloc(zdsp_allocator* allocator, zdsp_gain_processor** out, int channels);
int zdsp_gain_processor_init(zdsp_gain_processor* processor, int channels, int ramp_length);
/* Sets the channel's target gain (a factor) and arms a ramp to it; 3 for a bad channel. */
int zdsp_gain_processor_set_gain(zdsp_gain_processor* processor, int channel, float gain);
int zdsp_gain_processor_get_gain(const zdsp_gain_processor* processor, int channel, float* out);

int zdsp_gain_processor_get_id(zdsp_processor* processor);
int zdsp_gain_processor_get_latency(zdsp_processor* processor);
int zdsp_gain_processor_flush(zdsp_processor* processor);
int zdsp_gain_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                                float* const* outputs, int num_outputs, int frames, int mode);

/* The gain filter on its own (the gain processor's cells). */
void zdsp_gain_filter_alloc(zdsp_allocator* allocator, zdsp_gain_filter** out);
int zdsp_gain_filter_init(zdsp_gain_filter* filter);
int zdsp_gain_filter_set_gain(zdsp_gain_filter* filter, float gain, int ramp_length);
int zdsp_gain_filter_get_id(zdsp_filter* filter);
int zdsp_gain_filter_flush(zdsp_filter* filter);
int zdsp_gain_filter_process(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination,
                             int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
