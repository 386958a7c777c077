/* The room-correction stage's load table: items of the configured topology (FIIR, DRFIR, MRFIR)
 * go into the room-correction processor of the idle lane. */
#include <stddef.h>

#include "zdsp/zdsp_coefficients.h"
#include "zdsp/zdsp_fiir_processor.h"
#include "zhdsp_rc_processor.h"
#include "zhdsp_lane_load.h"

static zhdsp_rc_processor* target_of(zhdsp_lane_load* load) { return (zhdsp_rc_processor*)load->target; }

static zdsp_fiir_processor* fiir_of(zhdsp_rc_processor* rc) {
  return (zdsp_fiir_processor*)zhdsp_rc_get_wrapped_processor(rc);
}

/* An index that does not fit an int is passed as -1, which the convolvers refuse. */
static int as_index(uint32_t value) { return value > 0x7fffffffu ? -1 : (int)value; }

/* What an abandoned load staged in the lane goes. */
static void drop_staged(zhdsp_rc_processor* rc) {
  switch (rc->topology) {
    case ZHDSP_HARTH_TOPOLOGY_FIIR: {
      zdsp_fiir_processor* fiir = fiir_of(rc);
      fiir->fdl->loader->load_cancel((zdsp_processor*)fiir->fdl);
      break;
    }
    case ZHDSP_HARTH_TOPOLOGY_DRFIR:
      zhdsp_drfir_rc_processor_load_cancel(rc, ZHDSP_DRFIR_LOW_RATE);
      zhdsp_drfir_rc_processor_load_cancel(rc, ZHDSP_DRFIR_FULL_RATE);
      break;
    case ZHDSP_HARTH_TOPOLOGY_MRFIR:
      for (int k = 0; k < ZHDSP_MRFIR_LAYERS; ++k) zhdsp_mrfir_rc_processor_load_cancel(rc, k);
      break;
    default:
      break;
  }
}

static int rc_begin(void* handle) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  zhdsp_chain* chain = (zhdsp_chain*)load->owner;
  if (chain == NULL) return ZHDSP_ERR_GENERAL;
  int lane = 0;
  const int status =
      zhdsp_lane_load_begin(load, chain->room_correction.xfade, &chain->room_correction, chain->num_lanes, &lane);
  if (status != ZHDSP_OK) return status;
  load->target = zhdsp_chain_get_rc_processor(chain, lane);
  return ZHDSP_OK;
}

static int rc_ready(void* handle) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  if (!zhdsp_lane_load_ready(load)) return 0;
  if (load->fresh) {
    /* The lane is chosen now that the switch is steady: at opening a lane switch may still have
     * been running, and the lane then idle would be the one it was fading in. */
    zhdsp_rc_processor* rc =
        zhdsp_chain_get_rc_processor((zhdsp_chain*)load->owner, zdsp_xfade_processor_get_idle_lane(load->xfade));
    load->target = rc;
    /* The lane's filter sets are rewritten from here on; what an abandoned load staged goes. */
    zhdsp_rc_processor_set_has_filter(rc, 0);
    drop_staged(rc);
    load->fresh = 0;
    /* FIIR and DRFIR lanes count as written from the start; an MRFIR lane once an item lands. */
    if (rc->topology != ZHDSP_HARTH_TOPOLOGY_MRFIR) load->dirty = 1;
  }
  return 1;
}

/* The full-rate path's delay for a diagonal DRFIR cell: the cell's delay word, aligned with the
 * low-rate path's round trip. */
static int drfir_hi_delay(zhdsp_rc_processor* rc, const zhdsp_load_item* item) {
  int64_t delay = item->delay + zdsp_coefficients_delay(ZHDSP_DRFIR_CHAIN) - zdsp_coefficients_delay(3);
  if (delay < 0) delay = 0;
  if (delay > 0x7fffffff) return ZHDSP_LOAD_FAILED;
  return zhdsp_drfir_rc_processor_set_hi_delay(rc, as_index(item->input), (int)delay) == ZDSP_OK ? ZHDSP_LOAD_SUCCESS
                                                                                                 : ZHDSP_LOAD_FAILED;
}

static int rc_put(void* handle, const zhdsp_load_item* item) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  zhdsp_rc_processor* rc = target_of(load);
  int status = ZDSP_OK;
  switch (item->kind) {
    case ZHDSP_ITEM_LATENCY:
      zhdsp_rc_processor_set_filter_latency(rc, (int)item->delay);
      break;
    case ZHDSP_ITEM_FIIR_CHANNEL:
      status = zhdsp_fiir_rc_processor_set_fiir_element(fiir_of(rc), (int)item->cell, item->taps, item->count,
                                                        (const zdsp_piir_section*)item->sections, item->num_sections);
      break;
    case ZHDSP_ITEM_DRFIR_LOW_CELL:
    case ZHDSP_ITEM_DRFIR_FULL_CELL: {
      const int path = item->kind == ZHDSP_ITEM_DRFIR_LOW_CELL ? ZHDSP_DRFIR_LOW_RATE : ZHDSP_DRFIR_FULL_RATE;
      status = zhdsp_drfir_rc_processor_load_cell(rc, path, as_index(item->input), as_index(item->output), item->taps,
                                                  item->count);
      break;
    }
    case ZHDSP_ITEM_DRFIR_HI_DELAY:
      return drfir_hi_delay(rc, item);
    case ZHDSP_ITEM_MRFIR_SOS:
      load->dirty = 1;
      status =
          zhdsp_mrfir_rc_processor_update_sos_coeffs(rc, (const zdsp_iir_section*)item->sections, item->num_sections);
      break;
    case ZHDSP_ITEM_MRFIR_LAYER:
      load->dirty = 1;
      if (item->delay < 0 || item->delay > 0x7fffffff) return ZHDSP_LOAD_FAILED;
      status = zhdsp_mrfir_rc_processor_set_delay(rc, (int)item->section, (int)item->delay);
      break;
    case ZHDSP_ITEM_MRFIR_CELL:
      load->dirty = 1;
      status = zhdsp_mrfir_rc_processor_load_cell(rc, (int)item->section, (int)item->input, (int)item->output,
                                                  item->taps, item->count);
      break;
    default:
      return ZHDSP_LOAD_INVALID_ARGUMENT;
  }
  return status == ZDSP_OK ? ZHDSP_LOAD_SUCCESS : ZHDSP_LOAD_FAILED;
}

/* A DRFIR path without cells still needs a committed (empty) set to play silence. */
static int commit_drfir_path(zhdsp_rc_processor* rc, int path) {
  if (!zhdsp_drfir_rc_processor_loading(rc, path)) {
    const float none = 0.0f;
    int status = zhdsp_drfir_rc_processor_load_cell(rc, path, 0, 0, &none, 0);
    if (status != ZDSP_OK) return status;
  }
  return zhdsp_drfir_rc_processor_load_commit(rc, path);
}

/* True when every staged set of the lane's topology is committed. */
static int commit_staged(zhdsp_rc_processor* rc) {
  switch (rc->topology) {
    case ZHDSP_HARTH_TOPOLOGY_FIIR:
      return zhdsp_fiir_rc_processor_commit(fiir_of(rc)) == ZDSP_OK;
    case ZHDSP_HARTH_TOPOLOGY_DRFIR:
      return commit_drfir_path(rc, ZHDSP_DRFIR_LOW_RATE) == ZDSP_OK &&
             commit_drfir_path(rc, ZHDSP_DRFIR_FULL_RATE) == ZDSP_OK;
    case ZHDSP_HARTH_TOPOLOGY_MRFIR:
      for (int k = 0; k < ZHDSP_MRFIR_LAYERS; ++k) {
        if (zhdsp_mrfir_rc_processor_load_commit(rc, k) != ZDSP_OK) return 0;
      }
      return 1;
    default:
      return 0;
  }
}

static int rc_commit(void* handle) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  zhdsp_rc_processor* rc = target_of(load);
  load->open = 0;
  zdsp_processor_flush(zhdsp_rc_get_wrapped_processor(rc));
  if (!commit_staged(rc)) {
    /* An FIIR lane keeps what it staged: its next load drops it. */
    if (rc->topology != ZHDSP_HARTH_TOPOLOGY_FIIR) drop_staged(rc);
    zhdsp_lane_load_release(load);
    return ZHDSP_LOAD_FAILED;
  }
  zhdsp_rc_processor_set_has_filter(rc, 1);
  const int switched = zhdsp_lane_load_switch(load);
  /* Only the FIIR stage reports a switch that refuses; the others count the load as done. */
  return rc->topology == ZHDSP_HARTH_TOPOLOGY_FIIR ? switched : ZHDSP_LOAD_SUCCESS;
}

static void rc_abandon(void* handle) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  if (load->open && !load->fresh) drop_staged(target_of(load));
  zhdsp_lane_load_release(load);
}

const zhdsp_stage_load_ops zhdsp_rc_load_ops = {
    .begin = rc_begin,
    .ready = rc_ready,
    .put = rc_put,
    .commit = rc_commit,
    .abandon = rc_abandon,
};
