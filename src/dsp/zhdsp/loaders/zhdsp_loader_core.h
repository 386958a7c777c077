/* What every stage loader shares: the parse bookkeeping of records gathered from pieces of any
 * size, and the calls into the stage's load table that the runtime connected the loader with.
 * Private to the runtime. */
#ifndef ZHDSP_LOADER_CORE_H
#define ZHDSP_LOADER_CORE_H

#include <stddef.h>
#include <stdint.h>

#include "zhdsp/zhdsp_blob.h"
#include "zhdsp/zhdsp_filter_loader.h"
#include "zhdsp_stage_load.h"

/* Parse state of an idle loader; 1 is the state right after opening. */
#define ZHDSP_LOADER_IDLE 0
#define ZHDSP_LOADER_HEADER 1

/* The version word of every blob but the sub-sampling filter's (which also takes 2). */
#define ZHDSP_BLOB_VERSION 1u

typedef struct zhdsp_loader_core {
  const zhdsp_filter_loader_ops* ops;
  zhdsp_stage_link link; /* the stage the loader writes into */
  int32_t state;
  uint8_t* record; /* where the record being gathered goes */
  uint32_t record_size;
  uint32_t gathered;
  uint8_t header[32]; /* fixed-size records */
} zhdsp_loader_core;

/* Little-endian 32-bit words of a record. */
static inline uint32_t zhdsp_rd_u32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline int32_t zhdsp_rd_i32(const uint8_t* p) { return (int32_t)zhdsp_rd_u32(p); }

void zhdsp_loader_core_init(zhdsp_loader_core* core, const zhdsp_filter_loader_ops* ops, zhdsp_stage_link link);

/* Opening: begins a load in the stage, then expects the first record (`size` bytes). A runtime
 * status: ZHDSP_OK, or ZHDSP_ERR_GENERAL when the stage's switch is missing or refuses. */
int zhdsp_loader_core_open(zhdsp_loader_core* core, uint32_t size);

/* The next record: `size` bytes into `where` (the small header buffer when where is null). */
void zhdsp_loader_core_expect(zhdsp_loader_core* core, void* where, uint32_t size);

/* Takes what the record still misses from bytes; true once the record is complete. */
int zhdsp_loader_core_gather(zhdsp_loader_core* core, const uint8_t* bytes, size_t count, size_t* consumed);

/* True when the stage can take items now (write answers ZHDSP_LOAD_NOT_READY otherwise). */
int zhdsp_loader_core_ready(zhdsp_loader_core* core);

/* One item into the stage: ZHDSP_LOAD_SUCCESS or the status that refuses it. */
int zhdsp_loader_core_put(zhdsp_loader_core* core, const zhdsp_load_item* item);

/* Completes a record: checks it, puts what it holds into the stage, and expects the next one. A
 * load status: ZHDSP_LOAD_MORE while the blob goes on, ZHDSP_LOAD_READY once it is complete (the
 * loader then in its `done` state), or the status that refuses it. */
typedef int (*zhdsp_loader_record_fn)(zhdsp_loader_core* core);

/* The write of a stage loader (whose first member is its core): `idle_answer` while the loader is
 * not open or already in its `done` state, ZHDSP_LOAD_NOT_READY while the stage cannot take items;
 * otherwise it gathers the record under way and hands it to `finish` once complete, and goes on
 * to the next only when that one is empty (one record per call). */
int zhdsp_loader_core_write(zhdsp_loader_core* core, int done, int idle_answer, zhdsp_loader_record_fn finish,
                            const uint8_t* bytes, size_t count, size_t* consumed);

/* Commits the load in the stage when the loader is in its `done` state (idle from here on):
 * ZHDSP_LOAD_SUCCESS, or ZHDSP_LOAD_FAILED for an incomplete blob or a refused commit. */
int zhdsp_loader_core_commit(zhdsp_loader_core* core, int done);

/* Ends a load that will not be committed; the stage drops what it staged. */
void zhdsp_loader_core_abandon(zhdsp_loader_core* core);

/* The cancel of every stage loader: abandons the load; ZHDSP_LOAD_SUCCESS. */
int zhdsp_loader_core_cancel(zhdsp_filter_loader* loader);

#endif
