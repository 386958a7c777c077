#ifndef ZHDSP_DG_PROCESSOR_H
#define ZHDSP_DG_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_delay_line.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Per-channel delay and gain. Every change is click-free within one block: delay changes and
 * switching the delay on or off cross-fade linearly, gain changes and switching ramp linearly.
 * Setters run on a control thread; the audio thread reads the targets once per block.
 */

#define ZHDSP_ID_DG_PROCESSOR 1000
#define ZHDSP_DG_MAX_GAIN 10.0f /* +20 dB */

typedef struct zhdsp_dg_channel {
  zdsp_delay_line* line;
  int32_t target_delay;  /* samples; written by control threads */
  uint32_t target_gain;  /* float bits; written by control threads */
  int32_t applied_delay; /* of the previous block */
  float applied_gain;
} zhdsp_dg_channel;

typedef struct zhdsp_dg_processor {
  const zdsp_processor_ops* ops;
  int32_t num_channels;
  int32_t max_delay;
  int32_t block_size;
  zhdsp_dg_channel* channels;
  uint8_t delay_enabled; /* written by control threads */
  uint8_t gain_enabled;  /* written by control threads */
  uint8_t previous_delay_enabled;
  uint8_t previous_gain_enabled;
  uint8_t started; /* the first block after init or flush takes the targets without fades */
  float* scratch;  /* one block */
  int32_t allocated_channels;
} zhdsp_dg_processor;

void zhdsp_dg_processor_alloc(zdsp_allocator* allocator, zhdsp_dg_processor** out, int channels, int max_delay,
                              int block_size);
/* Targets 0 samples and gain 1, switches off, not started. */
int zhdsp_dg_processor_init(zhdsp_dg_processor* dg, int channels, int max_delay, int block_size);

/* 3 for a null processor, a channel out of range, a negative delay or one above the maximum. */
int zhdsp_dg_processor_set_delay(zhdsp_dg_processor* dg, int channel, int samples);
/* 3 for a channel out of range or a factor outside 0..10 (NaN included). */
int zhdsp_dg_processor_set_gain(zhdsp_dg_processor* dg, int channel, float factor);
int zhdsp_dg_processor_get_delay(const zhdsp_dg_processor* dg, int channel, int* samples);
int zhdsp_dg_processor_get_gain(const zhdsp_dg_processor* dg, int channel, float* factor);
int zhdsp_dg_processor_get_max_delay(const zhdsp_dg_processor* dg);
int zhdsp_dg_processor_delay_enable(zhdsp_dg_processor* dg, int enable);
int zhdsp_dg_processor_delay_is_enabled(const zhdsp_dg_processor* dg, uint8_t* enabled);
int zhdsp_dg_processor_gain_enable(zhdsp_dg_processor* dg, int enable);
int zhdsp_dg_processor_gain_is_enabled(const zhdsp_dg_processor* dg, uint8_t* enabled);

int zhdsp_dg_processor_get_id(zdsp_processor* processor);
int zhdsp_dg_processor_get_latency(zdsp_processor* processor);
int zhdsp_dg_processor_flush(zdsp_processor* processor);
int zhdsp_dg_processor_process(zdsp_processor* processor, zdsp_context* context, float* const* inputs, int num_inputs,
                               float* const* outputs, int num_outputs, int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
