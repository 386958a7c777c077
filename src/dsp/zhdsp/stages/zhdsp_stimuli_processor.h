/* The stimuli processor: lane 1 of the instance's inner switch, which it is given at set-up and
 * switches itself when the watchdog fires. The control calls take the processor (null answers
 * ZHDSP_ERR_GENERAL) and may run on control threads beside processing; the instance's public
 * stimuli calls (zhdsp/zhdsp_stimuli.h) hand them its processor. */
#ifndef ZHDSP_STIMULI_PROCESSOR_H
#define ZHDSP_STIMULI_PROCESSOR_H

#include <stdint.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_processor.h"
#include "zdsp/zdsp_xfade_processor.h"
#include "zhdsp/zhdsp_config.h"
#include "zhdsp/zhdsp_stimuli_types.h"

/* Type id 0, latency 0. */
typedef struct zhdsp_stimuli_processor zhdsp_stimuli_processor;

void zhdsp_stimuli_alloc(zdsp_allocator* allocator, zhdsp_stimuli_processor** out, const zhdsp_io_config* io,
                         int block_size);
/* `xfade` is the switch whose lane 1 the processor is. 3 for an output of speaker type 3 at a rate
 * outside 32000..192000, for arguments other than the allocated ones, or a stimuli rate the sweep
 * cannot reach; else the members' statuses. */
int zhdsp_stimuli_init(zhdsp_stimuli_processor* stimuli, zdsp_xfade_processor* xfade, int sample_rate,
                       int stimuli_sample_rate, int block_size, const zhdsp_io_config* io);

/* The control calls behind the instance's zhdsp_stimuli_* calls, with their answers. */
int zhdsp_stimuli_processor_start(zhdsp_stimuli_processor* stimuli, zhdsp_stimuli_callback callback, void* user,
                                  const int32_t* sequence, int count);
int zhdsp_stimuli_processor_level_cal_start(zhdsp_stimuli_processor* stimuli, int channel);
int zhdsp_stimuli_processor_watchdog(zhdsp_stimuli_processor* stimuli, zhdsp_stimuli_state* state);
int zhdsp_stimuli_processor_set_channel_atten(zhdsp_stimuli_processor* stimuli, int channel, float db);
int zhdsp_stimuli_processor_get_channel_atten(zhdsp_stimuli_processor* stimuli, int channel, float* db);
int zhdsp_stimuli_processor_stop(zhdsp_stimuli_processor* stimuli);

#endif
