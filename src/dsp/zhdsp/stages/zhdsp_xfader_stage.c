#include "zhdsp_xfader_stage.h"

#include <stddef.h>

#include "zdsp/zdsp_status.h"

void zhdsp_xfader_stage_reset(zhdsp_xfader_stage* stage, int state, int enabled) {
  __atomic_store_n(&stage->state, state, __ATOMIC_RELEASE);
  stage->seen_enabled = (uint8_t)(enabled ? 1 : 0);
  __atomic_store_n(&stage->enabled_stamp, (uint64_t)0, __ATOMIC_RELAXED);
  __atomic_store_n(&stage->enabled, (uint8_t)(enabled ? 1 : 0), __ATOMIC_RELEASE);
}

void zhdsp_xfader_stage_set_enabled(zhdsp_xfader_stage* stage, int enabled) {
  __atomic_store_n(&stage->enabled_stamp, zdsp_control_stamp(), __ATOMIC_RELAXED);
  __atomic_store_n(&stage->enabled, (uint8_t)(enabled ? 1 : 0), __ATOMIC_RELEASE);
}

/* `enabled` as the block sees it: a change after the block began keeps the value seen before. The
 * stamp is read after the value, so it is never older than the change that wrote the value. */
static int enabled_for_block(zhdsp_xfader_stage* stage, const zdsp_context* context) {
  const uint8_t enabled = zhdsp_xfader_stage_is_enabled(stage);
  if (!zdsp_context_sees(context, __atomic_load_n(&stage->enabled_stamp, __ATOMIC_RELAXED))) {
    return stage->seen_enabled;
  }
  stage->seen_enabled = enabled;
  return enabled;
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
void zhdsp_xfader_stage_step(zhdsp_xfader_stage* stage, const zdsp_context* context) {
  if (stage == NULL || stage->xfade == NULL) return;
  int enabled = enabled_for_block(stage, context);
  int bypass = 0;
  switch (stage->state) {
    case ZHDSP_XFADER_START:
      if (zdsp_xfade_processor_set_bypass_in_block(stage->xfade, !enabled) == ZDSP_OK) {
        set_state(stage, ZHDSP_XFADER_BYPASSED);
      }
      break;
    case ZHDSP_XFADER_BYPASSED:
      if (enabled && zdsp_xfade_processor_set_bypass_in_block(stage->xfade, 0) == ZDSP_OK) {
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
      if (!enabled && zdsp_xfade_processor_set_bypass_in_block(stage->xfade, 1) == ZDSP_OK) {
        set_state(stage, ZHDSP_XFADER_LEAVING);
      }
      break;
  }
}
