#include "zhdsp_xfader_stage.h"

#include <stddef.h>

#include "zdsp/zdsp_status.h"

void zhdsp_xfader_stage_reset(zhdsp_xfader_stage* stage, int state, int enabled) {
  __atomic_store_n(&stage->state, state, __ATOMIC_RELEASE);
  __atomic_store_n(&stage->enabled, (uint8_t)(enabled ? 1 : 0), __ATOMIC_RELEASE);
}

void zhdsp_xfader_stage_set_enabled(zhdsp_xfader_stage* stage, int enabled) {
  __atomic_store_n(&stage->enabled, (uint8_t)(enabled ? 1 : 0), __ATOMIC_RELEASE);
}

uint8_t zhdsp_xfader_stage_is_enabled(const zhdsp_xfader_stage* stage) {
  return __atomic_load_n(&stage->enabled, __ATOMIC_ACQUIRE);
}

int zhdsp_xfader_stage_get_state(const zhdsp_xfader_stage* stage) {
  return __atomic_load_n(&stage->state, __ATOMIC_ACQUIRE);
}

static void set_state(zhdsp_xfader_stage* stage, int state) {
  __atomic_store_n(&stage->state, state, __ATOMIC_RELEASE);
}

/* A request that the cross-fade processor refuses (an earlier one is still pending) leaves the
 * state as it is, so the same step is tried again on the next block. */
void zhdsp_xfader_stage_step(zhdsp_xfader_stage* stage) {
  if (stage == NULL || stage->xfade == NULL) return;
  int enabled = zhdsp_xfader_stage_is_enabled(stage);
  int bypass = 0;
  switch (stage->state) {
    case ZHDSP_XFADER_START:
      if (zdsp_xfade_processor_set_bypass(stage->xfade, !enabled) == ZDSP_OK) set_state(stage, ZHDSP_XFADER_BYPASSED);
      break;
    case ZHDSP_XFADER_BYPASSED:
      if (enabled && zdsp_xfade_processor_set_bypass(stage->xfade, 0) == ZDSP_OK) {
        set_state(stage, ZHDSP_XFADER_ENTERING);
      }
      break;
    case ZHDSP_XFADER_ENTERING:
      zdsp_xfade_processor_get_bypass(stage->xfade, &bypass);
      set_state(stage, ZHDSP_XFADER_ACTIVE);
      break;
    case ZHDSP_XFADER_LEAVING:
      zdsp_xfade_processor_get_bypass(stage->xfade, &bypass);
      set_state(stage, ZHDSP_XFADER_BYPASSED);
      break;
    case ZHDSP_XFADER_ACTIVE:
    default:
      if (!enabled && zdsp_xfade_processor_set_bypass(stage->xfade, 1) == ZDSP_OK) {
        set_state(stage, ZHDSP_XFADER_LEAVING);
      }
      break;
  }
}
