/* The stages' side of filter loading: the load state each loadable stage keeps, the handshake
 * with its switch that they share, and the table of load operations each exports (see
 * zhdsp_stage_load.h for the operations and their locking contract). Private to the runtime. */
#ifndef ZHDSP_LANE_LOAD_H
#define ZHDSP_LANE_LOAD_H

#include <stdint.h>

#include "zdsp/zdsp_xfade_processor.h"
#include "zhdsp_chain.h"
#include "zhdsp_subsamp_processor.h"
#include "zhdsp_xfader_stage.h"
#include "zhdsp_stage_load.h"

/* One stage's load in progress; the `stage` pointer its table takes. */
typedef struct zhdsp_lane_load {
  void* owner;                 /* the chain (room correction, Teltra) or the filter lane (sub-sampling) */
  void* target;                /* the processor of the lane being written */
  zdsp_xfade_processor* xfade; /* the stage's switch */
  zhdsp_xfader_stage* stage;   /* its enable switch; null for the sub-sampling filter */
  int32_t num_lanes;           /* of the stage as configured */
  int32_t saved_bypass;        /* one lane: the stage was bypassed when the load was opened */
  uint8_t open;                /* begun, and neither committed nor abandoned since */
  uint8_t dirty;               /* something was written into the lane */
  uint8_t fresh;               /* no item has been taken since opening */
} zhdsp_lane_load;

/* Not beside a load of the stage: forgets any load and names the stage's owner. */
void zhdsp_lane_load_init(zhdsp_lane_load* load, void* owner);

/* Opening: saves the bypass state (one lane), prepares the switch and answers the idle lane
 * through *lane. ZHDSP_OK, or ZHDSP_ERR_GENERAL when the switch is missing or refuses. */
int zhdsp_lane_load_begin(zhdsp_lane_load* load, zdsp_xfade_processor* xfade, zhdsp_xfader_stage* stage, int num_lanes,
                          int* lane);

/* True when the switch can take a load now. */
int zhdsp_lane_load_ready(const zhdsp_lane_load* load);

/* The switch at the end of a load: fades to the loaded lane unless the stage is to stay
 * bypassed. For a stage with an enable switch and one lane that is the switch's current wish
 * (so a bypass that an earlier failed load left behind, or a switch changed during the load,
 * does not decide); otherwise the bypass state saved when the load was opened.
 * ZHDSP_LOAD_SUCCESS, or ZHDSP_LOAD_FAILED when the switch refuses. */
int zhdsp_lane_load_switch(zhdsp_lane_load* load);

/* Hands the switch back after a load that will not be committed. With one lane the stage fades
 * back only to a lane that nothing was written into and only when it is to play: a half-written
 * lane stays bypassed rather than play a filter of two halves. */
void zhdsp_lane_load_release(zhdsp_lane_load* load);

/* The load tables of the loadable stages; each takes a zhdsp_lane_load whose owner is named. */
extern const zhdsp_stage_load_ops zhdsp_rc_load_ops;      /* owner: zhdsp_chain */
extern const zhdsp_stage_load_ops zhdsp_tq_load_ops;      /* owner: zhdsp_chain */
extern const zhdsp_stage_load_ops zhdsp_subsamp_load_ops; /* owner: zhdsp_subsamp_processor */

#endif
