#include "zhdsp_loader_core.h"

#include <string.h>

#include "zdsp/zdsp_status.h"
#include "zhdsp/zhdsp_lib.h"

void zhdsp_loader_core_init(zhdsp_loader_core* core, const zhdsp_filter_loader_ops* ops) {
  memset(core, 0, sizeof(*core));
  core->ops = ops;
  core->state = ZHDSP_LOADER_IDLE;
}

int zhdsp_loader_core_open(zhdsp_loader_core* core, zdsp_xfade_processor* xfade, zhdsp_xfader_stage* stage,
                           int num_lanes, int* lane) {
  if (xfade == NULL) return ZHDSP_ERR_GENERAL;
  int saved = 0;
  if (num_lanes == 1 && zdsp_xfade_processor_get_bypass(xfade, &saved) != ZDSP_OK) return ZHDSP_ERR_GENERAL;
  if (zdsp_xfade_processor_prepare_for_xfade(xfade) != ZDSP_OK) return ZHDSP_ERR_GENERAL;
  int idle = zdsp_xfade_processor_get_idle_lane(xfade);
  if (idle < 0) return ZHDSP_ERR_GENERAL;
  core->xfade = xfade;
  core->stage = stage;
  core->num_lanes = num_lanes;
  core->saved_bypass = saved;
  core->state = ZHDSP_LOADER_HEADER;
  core->dirty = 0;
  core->fresh = 1;
  core->record = core->header;
  core->record_size = 0;
  core->gathered = 0;
  *lane = idle;
  return ZHDSP_OK;
}

int zhdsp_loader_core_open_rc(zhdsp_loader_core* core, zhdsp_chain* chain, zhdsp_rc_processor** target) {
  int lane = 0;
  const int status =
      zhdsp_loader_core_open(core, chain->room_correction.xfade, &chain->room_correction, chain->num_lanes, &lane);
  if (status != ZHDSP_OK) return status;
  *target = zhdsp_chain_get_rc_processor(chain, lane);
  zhdsp_loader_core_expect(core, NULL, 16);
  return ZHDSP_OK;
}

void zhdsp_loader_core_expect(zhdsp_loader_core* core, void* where, uint32_t size) {
  core->record = where != NULL ? (uint8_t*)where : core->header;
  core->record_size = size;
  core->gathered = 0;
}

int zhdsp_loader_core_gather(zhdsp_loader_core* core, const uint8_t* bytes, size_t count, size_t* consumed) {
  size_t missing = core->record_size - core->gathered;
  size_t n = count < missing ? count : missing;
  if (n > 0) memcpy(core->record + core->gathered, bytes, n);
  core->gathered += (uint32_t)n;
  *consumed += n;
  return core->gathered == core->record_size;
}

int zhdsp_loader_core_ready(const zhdsp_loader_core* core) {
  int ready = 0;
  if (core->xfade == NULL || zdsp_xfade_processor_ready_for_xfade(core->xfade, &ready) != ZDSP_OK) return 0;
  /* With one lane the load waits for the bypass it asked for at opening. Should the stage have
   * been switched back meanwhile (its enable switch stepping at start-up), ask again rather than
   * wait for ever; the request is only placed when none is pending. */
  if (!ready && core->xfade->num_lanes == 1) zdsp_xfade_processor_prepare_for_xfade(core->xfade);
  return ready;
}

/* Whether the stage is to play its lane once the load is over. */
static int wants_lane(const zhdsp_loader_core* core) {
  if (core->stage != NULL && core->xfade->num_lanes == 1) return zhdsp_xfader_stage_is_enabled(core->stage);
  return !core->saved_bypass;
}

int zhdsp_loader_core_switch(zhdsp_loader_core* core) {
  if (!wants_lane(core)) return ZHDSP_LOAD_SUCCESS;
  return zdsp_xfade_processor_execute_xfade(core->xfade) == ZDSP_OK ? ZHDSP_LOAD_SUCCESS : ZHDSP_LOAD_FAILED;
}

void zhdsp_loader_core_abandon(zhdsp_loader_core* core) {
  core->state = ZHDSP_LOADER_IDLE;
  if (core->xfade == NULL) return;
  /* The switch's own lane count decides whether the written lane is the one that would play. */
  if (core->xfade->num_lanes == 1 && core->dirty) return;
  if (!wants_lane(core)) return;
  zdsp_xfade_processor_cancel_xfade(core->xfade);
}
