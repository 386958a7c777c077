#ifndef ZDSP_DELAY_LINE_H
#define ZDSP_DELAY_LINE_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Delays one channel by a settable number of samples up to a maximum, with a fixed gain. */
typedef struct zdsp_delay_line {
  const zdsp_filter_ops* ops;
  float* buffer; /* null when the maximum delay is 0 */
  int32_t length;
  int32_t write_position;
  int32_t delay;
  int32_t max_delay;
  float gain;
  uint8_t flushed;
  int32_t allocated_length;
} zdsp_delay_line;

void zdsp_delay_line_alloc(zdsp_allocator* allocator, zdsp_delay_line** out, int max_delay, int block);
int zdsp_delay_line_init(zdsp_delay_line* line, int max_delay, int block);
/* 3 when the delay is negative or above the maximum; the old delay is kept. */
int zdsp_delay_line_set_delay(zdsp_delay_line* line, int delay);
int zdsp_delay_line_get_delay(const zdsp_delay_line* line, int* out);
int zdsp_delay_line_get_max_delay(const zdsp_delay_line* line);
int zdsp_delay_line_set_gain(zdsp_delay_line* line, float gain);
int zdsp_delay_line_get_gain(const zdsp_delay_line* line, float* out);

int zdsp_delay_line_get_id(zdsp_filter* filter);
int zdsp_delay_line_flush(zdsp_filter* filter);
/* A null source reads back the block an earlier call wrote, delayed by the delay. */
int zdsp_delay_line_process(zdsp_filter* filter, zdsp_context* context, const float* source, float* destination,
                            int frames, int mode);

#ifdef __cplusplus
}
#endif

#endif
