/*
 * Gives callers a thin entry to an instance's measurement stimuli: starting a sequence or a level
 * calibration, polling the watchdog, setting and reading channel attenuation, and stopping. Each
 * call looks up the stimuli processor from the instance afresh and returns that processor's status
 * unchanged, so no state is held here. Channels, pointers and values are passed on without being
 * checked at this level.
 */
#include "zhdsp/zhdsp_stimuli.h"

#include <stddef.h>

#include "zhdsp_runtime.h"
#include "zhdsp_stimuli_processor.h"

/* The instance's stimuli calls: a null instance is off-line, anything else goes to its stimuli
 * processor. */

int zhdsp_stimuli_start(zhdsp* instance, zhdsp_stimuli_callback callback, void* user, const int32_t* sequence,
                        int count) {
  if (instance == NULL) return ZHDSP_ERR_OFFLINE;
  return zhdsp_stimuli_processor_start(zhdsp_get_stimuli(instance), callback, user, sequence, count);
}

int zhdsp_stimuli_level_cal_start(zhdsp* instance, int channel) {
  if (instance == NULL) return ZHDSP_ERR_OFFLINE;
  return zhdsp_stimuli_processor_level_cal_start(zhdsp_get_stimuli(instance), channel);
}

int zhdsp_stimuli_watchdog(zhdsp* instance, zhdsp_stimuli_state* state) {
  /* On this early return the caller's state stays unwritten, so its fields mean something only
     after the status has been checked. */
  if (instance == NULL) return ZHDSP_ERR_OFFLINE;
  return zhdsp_stimuli_processor_watchdog(zhdsp_get_stimuli(instance), state);
}

int zhdsp_stimuli_set_channel_atten(zhdsp* instance, int channel, float db) {
  if (instance == NULL) return ZHDSP_ERR_OFFLINE;
  return zhdsp_stimuli_processor_set_channel_atten(zhdsp_get_stimuli(instance), channel, db);
}

int zhdsp_stimuli_get_channel_atten(zhdsp* instance, int channel, float* db) {
  if (instance == NULL) return ZHDSP_ERR_OFFLINE;
  return zhdsp_stimuli_processor_get_channel_atten(zhdsp_get_stimuli(instance), channel, db);
}

int zhdsp_stimuli_stop(zhdsp* instance) {
  if (instance == NULL) return ZHDSP_ERR_OFFLINE;
  return zhdsp_stimuli_processor_stop(zhdsp_get_stimuli(instance));
}
