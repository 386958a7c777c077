/* A stage's side of a filter load, as one table of operations that the stage exports. The loader
 * of a blob format parses the blob and hands what it read to the table as items; the runtime
 * connects each loader to its stage's table. Loaders know nothing of a stage's structures, and
 * stages nothing of a blob's layout.
 *
 * Locking contract. Every operation runs on the one control thread that opened the load (the
 * loader's caller), never on the audio thread, never beside zhdsp_init or zhdsp_flush, and never
 * beside another operation of the same table; none blocks or waits for the audio thread. They
 * reach the audio thread only through the stage's switch (requests it takes at its next block,
 * in words it reads atomically) and through the idle lane, which the audio thread does not run
 * from the moment `ready` first answers 1 until `commit` asks the switch to fade to it.
 *
 * Not part of the public interface. */
#ifndef ZHDSP_STAGE_LOAD_H
#define ZHDSP_STAGE_LOAD_H

#include <stdint.h>

#include "zhdsp_common.h"

/* What a loader hands to its stage; the kind says which fields count. */
typedef enum zhdsp_load_item_kind {
  ZHDSP_ITEM_LATENCY = 0,         /* room correction: the blob's latency word (delay) */
  ZHDSP_ITEM_FIIR_CHANNEL = 1,    /* cell = channel, taps/count, sections/num_sections */
  ZHDSP_ITEM_DRFIR_LOW_CELL = 2,  /* input, output, taps/count of the low-rate path */
  ZHDSP_ITEM_DRFIR_FULL_CELL = 3, /* input, output, taps/count of the full-rate path */
  ZHDSP_ITEM_DRFIR_HI_DELAY = 4,  /* input and the cell's delay word (delay) */
  ZHDSP_ITEM_MRFIR_SOS = 5,       /* the resampling biquads (sections/num_sections) */
  ZHDSP_ITEM_MRFIR_LAYER = 6,     /* section = layer, its bulk delay (delay) */
  ZHDSP_ITEM_MRFIR_CELL = 7,      /* section = layer, input, output, taps/count */
  ZHDSP_ITEM_TQ_IIR_CELL = 8,     /* section, cell, input, output, sections/num_sections biquads */
  ZHDSP_ITEM_TQ_DG_CELL = 9,      /* section, cell, input, output, delay, gain */
  ZHDSP_ITEM_SS_CLEAR = 10,       /* the sub-sampling filter's new set starts empty */
  ZHDSP_ITEM_SS_CELL = 11         /* input, output, delay, taps/count */
} zhdsp_load_item_kind;

typedef struct zhdsp_load_item {
  int32_t kind;
  uint32_t section;
  uint32_t cell;
  uint32_t input;  /* as the blob gives it: an index that does not fit an int is refused */
  uint32_t output; /* likewise */
  int64_t delay;
  float gain;
  const float* taps;
  int32_t count;
  const void* sections; /* zdsp_piir_section (FIIR) or zdsp_iir_section (MRFIR, Teltra) */
  int32_t num_sections;
} zhdsp_load_item;

/* Each takes the `stage` pointer that the runtime connected with the table. */
typedef struct zhdsp_stage_load_ops {
  /* Opens a load: readies the switch for a lane change and notes the lane it expects to write.
   * ZHDSP_OK, or ZHDSP_ERR_GENERAL when the stage has no switch or the switch refuses. */
  int (*begin)(void* stage);
  /* 1 when the stage can take items now, else 0 (the loader answers ZHDSP_LOAD_NOT_READY and
   * takes nothing). The first time it answers 1 after begin, the stage picks the lane that is idle
   * now that the switch is steady and drops whatever an abandoned load staged there. */
  int (*ready)(void* stage);
  /* Writes one item into the idle lane's staged set: ZHDSP_LOAD_SUCCESS, or the load status that
   * refuses it (ZHDSP_LOAD_FAILED, ZHDSP_LOAD_INVALID_ARGUMENT). */
  int (*put)(void* stage, const zhdsp_load_item* item);
  /* Commits the staged set and fades to the lane (unless the stage is to stay bypassed):
   * ZHDSP_LOAD_SUCCESS or ZHDSP_LOAD_FAILED; a failed commit abandons the load. */
  int (*commit)(void* stage);
  /* Ends a load that will not be committed: drops what was staged and hands the switch back. */
  void (*abandon)(void* stage);
} zhdsp_stage_load_ops;

/* A loader's connection to its stage, made by the runtime. */
typedef struct zhdsp_stage_link {
  const zhdsp_stage_load_ops* ops;
  void* stage;
} zhdsp_stage_link;

#endif
