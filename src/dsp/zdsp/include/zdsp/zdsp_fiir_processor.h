#ifndef ZDSP_FIIR_PROCESSOR_H
#define ZDSP_FIIR_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_delay_line.h"
#include "zdsp/zdsp_fdl_convolver.h"
#include "zdsp/zdsp_iir.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Per channel a filter whose impulse response is a FIR head followed by a tail of parallel IIR
 * sections: the head runs in a diagonal single-set FDL convolver, the tail in a parallel IIR fed
 * with the input delayed by the head's length. Each output is the sum of both. Elements are
 * loaded while the processor is not being processed.
 */

typedef struct zdsp_fiir_processor_config {
  int32_t fft_size; /* N; the block is N / 2 */
  int32_t max_taps;
  int32_t max_sections;
  int32_t num_channels;
  int32_t frames;
} zdsp_fiir_processor_config;

typedef struct zdsp_fiir_processor {
  const zdsp_processor_ops* ops;
  zdsp_fdl_convolver* fdl;
  zdsp_delay_line** delay_lines;
  zdsp_piir_filter** tails;
  int32_t fft_size;
  int32_t frames;
  int32_t num_channels;
  int32_t max_sections;
  uint8_t flushed;
  float* scratch; /* frames floats */
  int32_t max_taps;
} zdsp_fiir_processor;

void zdsp_fiir_processor_alloc(zdsp_allocator* allocator, zdsp_fiir_processor** out,
                               const zdsp_fiir_processor_config* config);
int zdsp_fiir_processor_init(zdsp_fiir_processor* processor, const zdsp_fiir_processor_config* config);
/* Stages the channel's head (heard after the commit) and sets its tail and tail delay at once.
 * Channels are loaded in order 0, 1, 2, ... after a commit. */
int zdsp_fiir_processor_set_fiir_element(zdsp_fiir_processor* processor, int channel, const float* taps, int num_taps,
                                         const zdsp_piir_section* sections, int num_sections);
int zdsp_fiir_processor_commit(zdsp_fiir_processor* processor);

int zdsp_fiir_processor_get_id(zdsp_processor* processor);
int zdsp_fiir_processor_get_latency(zdsp_processor* processor);
int zdsp_fiir_processor_get_response_length(zdsp_processor* processor);
int zdsp_fiir_processor_flush(zdsp_processor* processor);
int zdsp_fiir_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                                float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
