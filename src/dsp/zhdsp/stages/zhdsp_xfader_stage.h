#ifndef ZHDSP_XFADER_STAGE_H
#define ZHDSP_XFADER_STAGE_H

#include <stdint.h>

#include "zdsp/zdsp_xfade_processor.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A switchable stage around a cross-fade processor: callers set `enabled` from any thread, and
 * the audio thread turns it into at most one bypass request per block (zhdsp_xfader_stage_step).
 */

typedef enum zhdsp_xfader_state {
  ZHDSP_XFADER_START = 0,
  ZHDSP_XFADER_BYPASSED = 1,
  ZHDSP_XFADER_ENTERING = 2,
  ZHDSP_XFADER_LEAVING = 3,
  ZHDSP_XFADER_ACTIVE = 4
} zhdsp_xfader_state;

typedef struct zhdsp_xfader_stage {
  zdsp_xfade_processor* xfade; /* null: the stage does not exist */
  zdsp_processor* lanes[2];
  zdsp_processor* bypass;
  int32_t state;          /* audio thread; read by others atomically */
  uint8_t enabled;        /* written by control threads */
  uint8_t seen_enabled;   /* audio thread: `enabled` as the last step took it */
  uint64_t enabled_stamp; /* the control stamp of the last change of `enabled`, published with it */
} zhdsp_xfader_stage;

/* Sets the state and the enabled byte (not beside processing). */
void zhdsp_xfader_stage_reset(zhdsp_xfader_stage* stage, int state, int enabled);
/* Thread-safe accessors of the enabled byte. */
void zhdsp_xfader_stage_set_enabled(zhdsp_xfader_stage* stage, int enabled);
uint8_t zhdsp_xfader_stage_is_enabled(const zhdsp_xfader_stage* stage);
int zhdsp_xfader_stage_get_state(const zhdsp_xfader_stage* stage);
/* One step of the switch, once per block before the stage's cross-fade processor runs, with the
 * block's context: a change of `enabled` made after the block began counts from the next one. */
void zhdsp_xfader_stage_step(zhdsp_xfader_stage* stage, const zdsp_context* context);

#ifdef __cplusplus
}
#endif

#endif
