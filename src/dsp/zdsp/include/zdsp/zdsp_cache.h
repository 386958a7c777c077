#ifndef ZDSP_CACHE_H
#define ZDSP_CACHE_H

/* A fixed number of byte records of a fixed maximum size, each under a 64-bit id, in one memory area,
 * so that a filter blob loaded once can be replayed later without being transferred again. Each entry
 * carries a checksum over its header and contents; initialising over an area that still holds entries
 * keeps every entry whose checksum matches and empties the others. A new id takes the entry created
 * longest ago (empty entries first). Used from the thread that loads filters; no locking.
 *
 * Entry layout (little-endian), entry i at data + i * stride:
 *   0  u64 id (0 = empty)      8  i32 counter (-1 = empty; creation order)
 *   12 u32 checksum (0 = not committed)      16 u64 size      24 content[capacity]
 */

#include <stddef.h>
#include <stdint.h>

#include "zdsp/zdsp_allocator.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZDSP_CACHE_HEADER_SIZE 24u

typedef struct zdsp_cache {
  uint8_t* data;     /* the entry area */
  int32_t count;     /* number of entries */
  uint64_t stride;   /* bytes from one entry to the next */
  uint64_t capacity; /* content bytes per entry, rounded up to the allocation alignment */
} zdsp_cache;

/* Requests the cache record (persistent, cleared) and a data area of stride x count bytes as persistent
 * memory in `bank`, not cleared, so that entries of an earlier life in the same area survive. */
void zdsp_cache_alloc(zdsp_allocator* allocator, zdsp_cache** out, uint32_t bank, int32_t count, uint64_t capacity);
/* Sets count, capacity and stride and keeps only the entries whose checksum still matches. */
void zdsp_cache_init(zdsp_cache* cache, int32_t count, uint64_t capacity);
/* How many entries of `capacity` fit into `bytes`; the bytes left over go to *remainder (may be NULL). */
uint64_t zdsp_cache_get_number_of_entries(uint64_t bytes, uint64_t capacity, uint64_t* remainder);

/* Index of the first entry holding id, or -1 (always for id 0, the mark of an empty entry). */
int32_t zdsp_cache_find_entry_by_id(const zdsp_cache* cache, uint64_t id);
/* Index of the entry now holding id (the oldest or an empty one, emptied to size 0), or -1 when an entry
 * with that id exists already, the id is 0 or the cache has no entries. */
int32_t zdsp_cache_create_entry_for_id(zdsp_cache* cache, uint64_t id);
/* The entry's content, or NULL for an index outside the cache. */
void* zdsp_cache_get_data(const zdsp_cache* cache, int32_t index);
/* The entry's size, 0 for an index outside the cache. */
uint64_t zdsp_cache_get_size(const zdsp_cache* cache, int32_t index);
/* Copies length bytes to content + offset and adds length to the size. ZDSP_OK, ZDSP_ERR_ARG for an
 * index outside the cache, ZDSP_ERR_CAPACITY when offset + length passes the capacity (nothing written). */
int zdsp_cache_write_data(zdsp_cache* cache, int32_t index, uint64_t offset, const void* source, uint64_t length);
/* Stores the checksum over header and content. ZDSP_OK, ZDSP_ERR_ARG for an index outside the cache,
 * ZDSP_ERR_CAPACITY when the size passes the capacity. */
int zdsp_cache_entry_commit(zdsp_cache* cache, int32_t index);
/* Empties the first entry holding id: ZDSP_OK, or ZDSP_ERR_STATE when no entry holds it. */
int zdsp_cache_remove_entry_by_id(zdsp_cache* cache, uint64_t id);

#ifdef __cplusplus
}
#endif

#endif
