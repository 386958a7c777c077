/* The sub-sampling filter's load table: cells go into the next set of the filter's matrix, which
 * its switch fades in once committed. */
#include <stddef.h>

#include "zhdsp_subsamp_processor.h"
#include "zhdsp_lane_load.h"

static zhdsp_subsamp_processor* owner_of(zhdsp_lane_load* load) { return (zhdsp_subsamp_processor*)load->owner; }

static int ss_begin(void* handle) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  zhdsp_subsamp_processor* processor = owner_of(load);
  /* The filter and its switch are only built when the rate is sub-sampled, so at factor 1 there is
     nothing to load into. */
  if (processor == NULL || processor->filter_xfade == NULL) return ZHDSP_ERR_GENERAL;
  int lane = 0;
  int lanes = processor->chain != NULL ? processor->chain->num_lanes : 1;
  int status = zhdsp_lane_load_begin(load, processor->filter_xfade, NULL, lanes, &lane);
  if (status != ZHDSP_OK) return status;
  load->target = processor;
  return ZHDSP_OK;
}

static int ss_ready(void* handle) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  /* Until the lane is ready nothing is touched, because the matrix may not be staged before that. */
  if (!zhdsp_lane_load_ready(load)) return 0;
  if (load->fresh) {
    /* Cells that an abandoned load staged are dropped before the new set begins. */
    zdsp_matrix_processor_cancel(owner_of(load)->filter->matrix);
    load->fresh = 0;
  }
  return 1;
}

static int ss_put(void* handle, const zhdsp_load_item* item) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  zhdsp_subsamp_processor* processor = owner_of(load);
  switch (item->kind) {
    case ZHDSP_ITEM_SS_CLEAR:
      zdsp_matrix_processor_clear(processor->filter->matrix);
      return ZHDSP_LOAD_SUCCESS;
    case ZHDSP_ITEM_SS_CELL: {
      /* Marked before the filter is set, so it stays marked when the set fails. */
      load->dirty = 1;
      /* Input and output pass as ints: an index beyond the processor's is refused by it. */
      int input = item->input > 0x7fffffffu ? -1 : (int)item->input;
      int output = item->output > 0x7fffffffu ? -1 : (int)item->output;
      /* The item's delay is passed on as it is; the processor adds the latency of the low band's
         chain itself. */
      int status =
          zhdsp_subsamp_processor_set_filter(processor, input, output, (int)item->delay, item->taps, item->count);
      if (status != ZDSP_OK) {
        ZHDSP_LOG(ZDSP_LOG_ERROR, "zhdsp_subsamp_processor_set_filter -> %d", status);
        return ZHDSP_LOAD_FAILED;
      }
      return ZHDSP_LOAD_SUCCESS;
    }
    default:
      return ZHDSP_LOAD_INVALID_ARGUMENT;
  }
}

static int ss_commit(void* handle) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  /* Cleared first, so that an abandon after this point does not cancel the matrix any more. */
  load->open = 0;
  /* The lane is given back when the commit fails; otherwise the switch is asked to bring in the
     new set. */
  if (zhdsp_subsamp_processor_commit(owner_of(load)) != ZDSP_OK) {
    zhdsp_lane_load_release(load);
    return ZHDSP_LOAD_FAILED;
  }
  return zhdsp_lane_load_switch(load);
}

static void ss_abandon(void* handle) {
  zhdsp_lane_load* load = (zhdsp_lane_load*)handle;
  /* A load that is still fresh has staged nothing of its own, so only its lane is released. */
  if (load->open && !load->fresh) zdsp_matrix_processor_cancel(owner_of(load)->filter->matrix);
  zhdsp_lane_load_release(load);
}

/* The calls follow this order: begin, ready until it answers 1, any number of puts, then commit or
   abandon. */
const zhdsp_stage_load_ops zhdsp_subsamp_load_ops = {
    .begin = ss_begin,
    .ready = ss_ready,
    .put = ss_put,
    .commit = ss_commit,
    .abandon = ss_abandon,
};
