#ifndef ZDSP_MULTI_RATE_PROCESSOR_H
#define ZDSP_MULTI_RATE_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_delay_line.h"
#include "zdsp/zdsp_iir.h"
#include "zdsp/zdsp_iir_processor.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Splits its inputs into a cascade of layers at falling rates (layer 0 at the full rate, each
 * further layer divided by its factor through an IIR anti-alias filter and sample picking), runs
 * one processor per layer on that layer's delayed signal, and recombines the layers from the
 * slowest up by zero insertion, the IIR interpolation filter and addition. The IIR coefficients
 * are the owner's; they carry the interpolation gain.
 */

/* Allocates the layer's processor and stores it in *processor. */
typedef void (*zdsp_multi_rate_alloc_fn)(zdsp_allocator* allocator, zdsp_processor** processor, void* user, int layer);

typedef struct zdsp_multi_rate_layer_config {
  zdsp_multi_rate_alloc_fn alloc; /* null: the layer has no processor (and no delay lines) */
  void* user;
  int32_t max_sections;                /* of the layer's IIR filters */
  zdsp_iir_coefficients* coefficients; /* shared by the layer's down and up IIR filters */
  int32_t factor;                      /* rate divisor from the layer above; layer 0: 1 */
  int32_t delay;                       /* of the layer's input, samples at the layer's rate */
  int32_t num_delay_lines;             /* 0 or less: the input count */
  int32_t first_input;                 /* the first input channel feeding the delay lines */
} zdsp_multi_rate_layer_config;

typedef struct zdsp_multi_rate_config {
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t frames; /* full-rate block; a multiple of the total factor */
  int32_t num_layers;
  const zdsp_multi_rate_layer_config* layers;
} zdsp_multi_rate_config;

typedef struct zdsp_multi_rate_layer {
  zdsp_iir_processor* down; /* input count channels; null in layer 0 */
  zdsp_iir_processor* up;   /* output count channels; null in layer 0 */
  zdsp_delay_line** delay_lines;
  zdsp_processor* processor;
  int32_t factor;
  int32_t num_delay_lines;
  int32_t first_input;
  int32_t frames;    /* at the layer's rate */
  int32_t max_delay; /* of every delay line: configured delay + 4 */
} zdsp_multi_rate_layer;

typedef struct zdsp_multi_rate_processor {
  const zdsp_processor_ops* ops;
  int32_t num_layers;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t frames;
  zdsp_multi_rate_layer* layers;
  /* scratch */
  float** input_pointers;  /* max(inputs, outputs) */
  float** output_pointers; /* max(inputs, outputs) */
  float* buffer_a;         /* max(inputs, outputs) x frames, channel k at k x frames */
  float* buffer_b;
} zdsp_multi_rate_processor;

void zdsp_multi_rate_alloc(zdsp_allocator* allocator, zdsp_multi_rate_processor** out,
                           const zdsp_multi_rate_config* config);
/* IIR filters on the layers' coefficients, delay lines at their configured delays; the layer
 * processors are initialised by their owner. 3 for a configuration other than the one allocated. */
int zdsp_multi_rate_init(zdsp_multi_rate_processor* processor, const zdsp_multi_rate_config* config);
/* Product of the factors of layers 1..; 3 when out is null. */
int zdsp_multi_rate_total_factor(const zdsp_multi_rate_processor* processor, int* out);
/* Re-initialises both IIR filters of the layer on new coefficients (cleared states); layer 0 has
 * none. 3 for a layer outside 0..count-1 or null coefficients. */
int zdsp_multi_rate_update_iir_coefficients(zdsp_multi_rate_processor* processor, int layer,
                                            zdsp_iir_coefficients* coefficients);
/* Sets every delay line of the layer. 3 for a layer outside 0..count-1, a layer without delay
 * lines, or a delay outside 0..configured delay + 4. */
int zdsp_multi_rate_set_delay(zdsp_multi_rate_processor* processor, int layer, int delay);

int zdsp_multi_rate_get_id(zdsp_processor* processor);
/* The largest layer latency scaled to the full rate. */
int zdsp_multi_rate_get_latency(zdsp_processor* processor);
int zdsp_multi_rate_get_response_length(zdsp_processor* processor);
int zdsp_multi_rate_flush(zdsp_processor* processor);
/* frames: at most the configured frames (escape 6). */
int zdsp_multi_rate_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                            float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
