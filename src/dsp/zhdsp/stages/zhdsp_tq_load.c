/* The Teltra stage's load table: IIR and delay/gain cells go into the sections of the idle lane's
 * Teltra processor. */
#include <stddef.h>

#include "zhdsp_tq_processor.h"
#include "zhdsp_lane_load.h"

static zhdsp_tq_processor* target_of(zhdsp_lane_load* load) { return (zhdsp_tq_processor*)load->target; }

static int as_int(uint32_t value) { return value > 0x7fffffffu ? -1 : (int)value; }

static int tq_begin(void* handle) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  zhdsp_chain* chain = (zhdsp_chain*)load->owner;
  if (chain == NULL || chain->teltra.xfade == NULL) return ZHDSP_ERR_GENERAL;
  int lane = 0;
  int status = zhdsp_lane_load_begin(load, chain->teltra.xfade, &chain->teltra, chain->num_lanes, &lane);
  if (status != ZHDSP_OK) return status;
  load->target = zhdsp_chain_get_tq_processor(chain, lane);
  return ZHDSP_OK;
}

static int tq_ready(void* handle) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  if (!zhdsp_lane_load_ready(load)) return 0;
  if (load->fresh) {
    /* The lane is chosen now that the switch is steady: at opening a lane switch may still have
     * been running, and the lane then idle would be the one it was fading in. */
    load->target =
        zhdsp_chain_get_tq_processor((zhdsp_chain*)load->owner, zdsp_xfade_processor_get_idle_lane(load->xfade));
    /* Every section starts an empty set of cells; what an abandoned load staged goes. */
    zhdsp_tq_processor_clear_all(target_of(load));
    load->fresh = 0;
  }
  return 1;
}

static int tq_put(void* handle, const zhdsp_load_item* item) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  int status = ZDSP_OK;
  switch (item->kind) {
    case ZHDSP_ITEM_TQ_DG_CELL: {
      load->dirty = 1;
      /* Delay/gain cells belong to the delay/gain sections only. */
      zhdsp_tq_dg_section* section = zhdsp_tq_processor_get_dg_section(target_of(load), (int)item->section);
      if (section == NULL) return ZHDSP_LOAD_INVALID_ARGUMENT;
      status = zhdsp_tq_dg_section_set_delay_gain(section, as_int(item->cell), as_int(item->input),
                                                  as_int(item->output), (int)item->delay, item->gain);
      break;
    }
    case ZHDSP_ITEM_TQ_IIR_CELL: {
      load->dirty = 1;
      zhdsp_tq_iir_section* section = zhdsp_tq_processor_get_iir_section(target_of(load), (int)item->section);
      if (section == NULL) return ZHDSP_LOAD_INVALID_ARGUMENT;
      status = zhdsp_tq_iir_section_set_coeffs(section, as_int(item->cell), as_int(item->input), as_int(item->output),
                                               (const zdsp_iir_section*)item->sections, item->num_sections);
      break;
    }
    default:
      return ZHDSP_LOAD_INVALID_ARGUMENT;
  }
  return status == ZDSP_OK ? ZHDSP_LOAD_SUCCESS : ZHDSP_LOAD_FAILED;
}

static int tq_commit(void* handle) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  load->open = 0;
  zhdsp_tq_processor_flush((zdsp_processor*)target_of(load));
  int committed = zhdsp_tq_processor_commit_all(target_of(load));
  zhdsp_lane_load_switch(load);
  return committed == ZDSP_OK ? ZHDSP_LOAD_SUCCESS : ZHDSP_LOAD_FAILED;
}

static void tq_abandon(void* handle) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  if (load->open && !load->fresh) {
    for (int s = 0; s < ZHDSP_TQ_SECTIONS; ++s) {
      zhdsp_tq_iir_section* iir = zhdsp_tq_processor_get_iir_section(target_of(load), s);
      zhdsp_tq_dg_section* dg = zhdsp_tq_processor_get_dg_section(target_of(load), s);
      zdsp_matrix_processor_cancel(iir != NULL ? iir->matrix : dg->matrix);
    }
  }
  zhdsp_lane_load_release(load);
}

const zhdsp_stage_load_ops zhdsp_tq_load_ops = {
    .begin = tq_begin,
    .ready = tq_ready,
    .put = tq_put,
    .commit = tq_commit,
    .abandon = tq_abandon,
};
