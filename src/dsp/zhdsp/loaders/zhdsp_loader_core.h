/* What every stage loader shares: the parse bookkeeping of records gathered from pieces of any
 * size, and the handshake with the stage's cross-fade processor. Private to the runtime. */
#ifndef ZHDSP_LOADER_CORE_H
#define ZHDSP_LOADER_CORE_H

#include <stddef.h>
#include <stdint.h>

#include "zdsp/zdsp_xfade_processor.h"
#include "zhdsp/zhdsp_blob.h"
#include "zhdsp/zhdsp_filter_loader.h"
#include "zhdsp/zhdsp_chain.h"
#include "zhdsp/zhdsp_xfader_stage.h"

/* Parse state of an idle loader; 1 is the state right after opening. */
#define ZHDSP_LOADER_IDLE 0
#define ZHDSP_LOADER_HEADER 1

typedef struct zhdsp_loader_core {
  const zhdsp_filter_loader_ops* ops;
  zdsp_xfade_processor* xfade; /* the stage's switch */
  zhdsp_xfader_stage* stage;   /* its enable switch; null for the sub-sampling filter */
  int32_t num_lanes;           /* of the stage as configured */
  int32_t state;
  int32_t saved_bypass; /* one lane: the stage was bypassed when the load was opened */
  uint8_t dirty;        /* something was written into the lane */
  uint8_t fresh;        /* no write has been accepted since opening */
  uint8_t* record;      /* where the record being gathered goes */
  uint32_t record_size;
  uint32_t gathered;
  uint8_t header[32]; /* fixed-size records */
} zhdsp_loader_core;

/* Little-endian 32-bit words of a record. */
static inline uint32_t zhdsp_rd_u32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline int32_t zhdsp_rd_i32(const uint8_t* p) { return (int32_t)zhdsp_rd_u32(p); }

void zhdsp_loader_core_init(zhdsp_loader_core* core, const zhdsp_filter_loader_ops* ops);

/* Opening: saves the bypass state (one lane), prepares the switch and answers the lane to load
 * through *lane. A runtime status: 0, or 1 when the switch is missing or refuses. */
int zhdsp_loader_core_open(zhdsp_loader_core* core, zdsp_xfade_processor* xfade, zhdsp_xfader_stage* stage,
                           int num_lanes, int* lane);

/* Opening a room-correction load (FIIR, DRFIR, MRFIR): opens through the chain's room-correction
 * stage, answers the lane's processor through *target and expects the 16-byte blob header. */
int zhdsp_loader_core_open_rc(zhdsp_loader_core* core, zhdsp_chain* chain, zhdsp_rc_processor** target);

/* The next record: `size` bytes into `where` (the small header buffer when where is null). */
void zhdsp_loader_core_expect(zhdsp_loader_core* core, void* where, uint32_t size);

/* Takes what the record still misses from bytes; true once the record is complete. */
int zhdsp_loader_core_gather(zhdsp_loader_core* core, const uint8_t* bytes, size_t count, size_t* consumed);

/* True when the stage can take a load now (write answers 4 otherwise). */
int zhdsp_loader_core_ready(const zhdsp_loader_core* core);

/* The switch at the end of a load: fades to the loaded lane unless the stage is to stay
 * bypassed. For a stage with an enable switch and one lane that is the switch's current wish
 * (so a bypass that an earlier failed load left behind, or a switch changed during the load,
 * does not decide); otherwise the bypass state saved when the load was opened. 0, or 3 when the
 * switch refuses. */
int zhdsp_loader_core_switch(zhdsp_loader_core* core);

/* Ends a load that will not be committed. With one lane the stage fades back only to a lane that
 * nothing was written into and only when it is to play: a half-written lane stays bypassed
 * rather than play a filter of two halves. */
void zhdsp_loader_core_abandon(zhdsp_loader_core* core);

#endif
