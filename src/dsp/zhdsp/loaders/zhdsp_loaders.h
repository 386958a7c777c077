/* The stage loaders the instance owns, one per stage: allocated by zhdsp_alloc with buffers sized
 * from the configuration, connected by zhdsp_init to their stage's load table, opened by the
 * zhdsp_*_load_filter calls. They parse their blob format and nothing else. Private to the runtime. */
#ifndef ZHDSP_LOADERS_H
#define ZHDSP_LOADERS_H

#include "zdsp/zdsp_allocator.h"
#include "zhdsp/zhdsp_config.h"
#include "zhdsp/zhdsp_filter_loader.h"
#include "zhdsp_stage_load.h"

typedef struct zhdsp_fiir_loader zhdsp_fiir_loader;
typedef struct zhdsp_drfir_loader zhdsp_drfir_loader;
typedef struct zhdsp_mrfir_loader zhdsp_mrfir_loader;
typedef struct zhdsp_subsamp_loader zhdsp_subsamp_loader;
typedef struct zhdsp_tq_loader zhdsp_tq_loader;

/* A stage's filter cache: `entries` recorded blobs of up to `entry_size` bytes each, the data area in
 * `bank`. get_loader answers the from-cache loader when the id is recorded (it replays the entry on the
 * first write, whatever the caller passes), else the to-cache loader, which records while it loads. */
typedef struct zhdsp_cache zhdsp_cache;
void zhdsp_cache_alloc(zdsp_allocator* allocator, zhdsp_cache** out, uint32_t bank, int32_t entries,
                       uint64_t entry_size);
void zhdsp_cache_init(zhdsp_cache* cache, zhdsp_filter_loader* wrapped, int32_t entries, uint64_t entry_size);
zhdsp_filter_loader* zhdsp_cache_get_loader(zhdsp_cache* cache, int64_t id);

void zhdsp_tq_loader_alloc(zdsp_allocator* allocator, zhdsp_tq_loader** out);
void zhdsp_tq_loader_init(zhdsp_tq_loader* loader, zhdsp_stage_link stage);
int zhdsp_tq_loader_open(zhdsp_tq_loader* loader);

/* The room-correction loader of the configured topology (null out for a topology without one). */
void zhdsp_rc_loader_alloc(zdsp_allocator* allocator, zhdsp_filter_loader** out, const zhdsp_config* config);
void zhdsp_rc_loader_init(zhdsp_filter_loader* loader, const zhdsp_config* config, zhdsp_stage_link stage);
/* A runtime status: ZHDSP_ERR_GENERAL when the stage's switch refuses or the topology has no loader. */
int zhdsp_rc_loader_open(zhdsp_filter_loader* loader, const zhdsp_config* config);

void zhdsp_fiir_loader_alloc(zdsp_allocator* allocator, zhdsp_fiir_loader** out, const zhdsp_config* config);
void zhdsp_fiir_loader_init(zhdsp_fiir_loader* loader, const zhdsp_config* config, zhdsp_stage_link stage);
int zhdsp_fiir_loader_open(zhdsp_fiir_loader* loader);

void zhdsp_mrfir_loader_alloc(zdsp_allocator* allocator, zhdsp_mrfir_loader** out, const zhdsp_config* config);
void zhdsp_mrfir_loader_init(zhdsp_mrfir_loader* loader, const zhdsp_config* config, zhdsp_stage_link stage);
int zhdsp_mrfir_loader_open(zhdsp_mrfir_loader* loader);

void zhdsp_drfir_loader_alloc(zdsp_allocator* allocator, zhdsp_drfir_loader** out, const zhdsp_config* config);
void zhdsp_drfir_loader_init(zhdsp_drfir_loader* loader, const zhdsp_config* config, zhdsp_stage_link stage);
int zhdsp_drfir_loader_open(zhdsp_drfir_loader* loader);

void zhdsp_subsamp_loader_alloc(zdsp_allocator* allocator, zhdsp_subsamp_loader** out);
void zhdsp_subsamp_loader_init(zhdsp_subsamp_loader* loader, zhdsp_stage_link stage);
int zhdsp_subsamp_loader_open(zhdsp_subsamp_loader* loader);

#endif
