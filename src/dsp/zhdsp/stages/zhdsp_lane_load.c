#include "zhdsp_lane_load.h"

#include <string.h>

void zhdsp_lane_load_init(zhdsp_lane_load* load, void* owner) {
  memset(load, 0, sizeof(*load));
  load->owner = owner;
}

int zhdsp_lane_load_begin(zhdsp_lane_load* load, zdsp_xfade_processor* xfade, zhdsp_xfader_stage* stage, int num_lanes,
                          int* lane) {
  if (xfade == NULL) return ZHDSP_ERR_GENERAL;
  int saved = 0;
  if (num_lanes == 1 && zdsp_xfade_processor_get_bypass(xfade, &saved) != ZDSP_OK) return ZHDSP_ERR_GENERAL;
  if (zdsp_xfade_processor_prepare_for_xfade(xfade) != ZDSP_OK) return ZHDSP_ERR_GENERAL;
  int idle = zdsp_xfade_processor_get_idle_lane(xfade);
  if (idle < 0) return ZHDSP_ERR_GENERAL;
  load->xfade = xfade;
  load->stage = stage;
  load->num_lanes = num_lanes;
  load->saved_bypass = saved;
  load->open = 1;
  load->dirty = 0;
  load->fresh = 1;
  *lane = idle;
  return ZHDSP_OK;
}

int zhdsp_lane_load_ready(const zhdsp_lane_load* load) {
  int ready = 0;
  if (load->xfade == NULL || zdsp_xfade_processor_ready_for_xfade(load->xfade, &ready) != ZDSP_OK) return 0;
  /* With one lane the load waits for the bypass it asked for at opening. Should the stage have
   * been switched back meanwhile (its enable switch stepping at start-up), ask again rather than
   * wait for ever; the request is only placed when none is pending. */
  if (!ready && load->xfade->num_lanes == 1) zdsp_xfade_processor_prepare_for_xfade(load->xfade);
  return ready;
}

/* Whether the stage is to play its lane once the load is over. */
static int wants_lane(const zhdsp_lane_load* load) {
  if (load->stage != NULL && load->xfade->num_lanes == 1) return zhdsp_xfader_stage_is_enabled(load->stage);
  return !load->saved_bypass;
}

int zhdsp_lane_load_switch(zhdsp_lane_load* load) {
  if (!wants_lane(load)) return ZHDSP_LOAD_SUCCESS;
  return zdsp_xfade_processor_execute_xfade(load->xfade) == ZDSP_OK ? ZHDSP_LOAD_SUCCESS : ZHDSP_LOAD_FAILED;
}

void zhdsp_lane_load_release(zhdsp_lane_load* load) {
  load->open = 0;
  if (load->xfade == NULL) return;
  /* The switch's own lane count decides whether the written lane is the one that would play. */
  if (load->xfade->num_lanes == 1 && load->dirty) return;
  if (!wants_lane(load)) return;
  zdsp_xfade_processor_cancel_xfade(load->xfade);
}
