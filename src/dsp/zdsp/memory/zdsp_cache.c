/*
 * Stores records under nonzero 64-bit ids in a fixed number of equal entries within one memory
 * area, each a small header followed by its data. Allocation only obtains the memory;
 * initialisation then sets the geometry and keeps whichever entries still pass their checksum, so
 * records can outlive the cache structure. A record is made by creating an entry, writing its data
 * and committing it, and until the commit its checksum does not cover the new contents. A counter
 * in each header gives the age, and the entry with the lowest counter is reused first.
 */
#include "zdsp/zdsp_cache.h"

#include <string.h>

#include "zdsp/zdsp_malloc.h"
#include "zdsp/zdsp_status.h"

static uint64_t round_up(uint64_t value, uint64_t alignment) {
  return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

/* Capacity is rounded to the global alignment, for example 100 bytes to 112 at alignment 16. The
   stride depends on it too, so a changed alignment moves the entries and old records are no longer
   found where they were. */
static uint64_t entry_capacity(uint64_t requested) { return round_up(requested, zdsp_malloc_get_alignment()); }

static uint64_t entry_stride(uint64_t capacity) {
  return round_up(capacity + ZDSP_CACHE_HEADER_SIZE, zdsp_malloc_get_alignment());
}

/* The header is read and written byte by byte in little-endian order: the layout is what survives in
 * the area between two lives, so it must not depend on the host's byte order or the entry's alignment. */
static uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  /* Starts from the highest byte: the bytes 01 02 give 0x0201. */
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

static void put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

static uint8_t* entry_at(const zdsp_cache* cache, int32_t index) {
  return cache->data + (uint64_t)index * cache->stride;
}

/* Header layout: id in bytes 0 to 7, counter in 8 to 11, checksum in 12 to 15, data size in 16 to
   23. The writers below use the same offsets and must change with these. */
static uint64_t entry_id(const uint8_t* e) { return get_le(e, 8); }
static int32_t entry_counter(const uint8_t* e) { return (int32_t)(uint32_t)get_le(e + 8, 4); }
static uint32_t entry_checksum(const uint8_t* e) { return (uint32_t)get_le(e + 12, 4); }
static uint64_t entry_size(const uint8_t* e) { return get_le(e + 16, 8); }

static void empty_entry(uint8_t* e) {
  put_le(e, 0, 8);
  /* A counter of -1 lies below that of any entry in use, which start at 0, so empty entries are
     taken before a record is evicted. */
  put_le(e + 8, (uint32_t)-1, 4);
  put_le(e + 12, 0, 4);
  put_le(e + 16, 0, 8);
}

static uint32_t checksum_of(const zdsp_cache* cache, const uint8_t* e) {
  uint64_t size = entry_size(e);
  /* During initialisation the header may be leftover bytes; without this limit a wild size would
     make the hash read beyond the entry. */
  if (size > cache->capacity) size = cache->capacity;
  uint32_t h;
  zdsp_hash_init(&h);
  zdsp_hash_update(&h, e, 8);      /* id */
  zdsp_hash_update(&h, e + 8, 4);  /* counter */
  zdsp_hash_update(&h, e + 16, 8); /* size */
  zdsp_hash_update(&h, e + ZDSP_CACHE_HEADER_SIZE, (size_t)size);
  return h;
}

static int valid_index(const zdsp_cache* cache, int32_t index) {
  return cache != NULL && index >= 0 && index < cache->count;
}

/* Carves the memory but leaves count, capacity and stride at zero, so zdsp_cache_init must follow
   with the same count and capacity. On failure the allocator is marked bad and the out pointer is
   left as it was. */
void zdsp_cache_alloc(zdsp_allocator* allocator, zdsp_cache** out, uint32_t bank, int32_t count, uint64_t capacity) {
  zdsp_cache* cache =
      (zdsp_cache*)zdsp_allocator_alloc(allocator, ZDSP_MEM_PERSISTENT, 1, sizeof(*cache), ZDSP_BANK_DEFAULT, 1, "", 0);
  if (cache == NULL || count < 0) {
    zdsp_allocator_set_bad(allocator, "cache: %s", cache == NULL ? "out of memory" : "negative entry count");
    return;
  }
  const uint64_t stride = entry_stride(entry_capacity(capacity));
  /* Dividing avoids the overflow that multiplying stride by count could cause. */
  if (count > 0 && stride > SIZE_MAX / (uint64_t)count) {
    zdsp_allocator_set_bad(allocator, "cache: %d entries of %llu bytes do not fit in memory", (int)count,
                           (unsigned long long)capacity);
    return;
  }
  cache->data =
      (uint8_t*)zdsp_allocator_alloc(allocator, ZDSP_MEM_PERSISTENT, (size_t)count, (size_t)stride, bank, 0, "", 0);
  if (cache->data == NULL && count > 0) {
    zdsp_allocator_set_bad(allocator, "cache: out of memory");
    return;
  }
  if (out != NULL) *out = cache;
}

void zdsp_cache_init(zdsp_cache* cache, int32_t count, uint64_t capacity) {
  if (cache == NULL) return;
  cache->count = count < 0 ? 0 : count;
  cache->capacity = entry_capacity(capacity);
  cache->stride = entry_stride(cache->capacity);
  for (int32_t i = 0; i < cache->count; ++i) {
    uint8_t* e = entry_at(cache, i);
    /* The cheap header tests come first and spare the hash over the data for entries that are
       plainly empty. */
    const int invalid = entry_counter(e) < 0 || entry_id(e) == 0 || entry_checksum(e) == 0 || entry_size(e) == 0 ||
                        entry_checksum(e) != checksum_of(cache, e);
    if (invalid) empty_entry(e);
  }
}

uint64_t zdsp_cache_get_number_of_entries(uint64_t bytes, uint64_t capacity, uint64_t* remainder) {
  const uint64_t stride = entry_stride(entry_capacity(capacity));
  /* With a stride of 128, an area of 1000 bytes holds 7 entries and leaves 104. */
  if (remainder != NULL) *remainder = bytes % stride;
  return bytes / stride;
}

/* Matches on the id alone, so an entry that was created but not yet committed is found as well. */
int32_t zdsp_cache_find_entry_by_id(const zdsp_cache* cache, uint64_t id) {
  /* Id 0 marks an empty entry; it names no record. */
  if (cache == NULL || id == 0) return -1;
  for (int32_t i = 0; i < cache->count; ++i) {
    if (entry_id(entry_at(cache, i)) == id) return i;
  }
  return -1;
}

/* One pass looks for a duplicate, the lowest counter and the highest. An id already present gives
   -1, so callers look it up or remove it first. With counters 3, -1 and 5, index 1 is taken and
   gets counter 6; in an empty cache the first entry gets 0. */
int32_t zdsp_cache_create_entry_for_id(zdsp_cache* cache, uint64_t id) {
  if (cache == NULL || cache->count <= 0 || id == 0) return -1;
  int32_t oldest = 0;
  int32_t lowest = 0;
  int32_t highest = -1;
  for (int32_t i = 0; i < cache->count; ++i) {
    const uint8_t* e = entry_at(cache, i);
    if (entry_id(e) == id) return -1;
    const int32_t counter = entry_counter(e);
    if (i == 0 || counter < lowest) {
      lowest = counter;
      oldest = i;
    }
    if (counter > highest) highest = counter;
  }
  uint8_t* e = entry_at(cache, oldest);
  put_le(e, id, 8);
  put_le(e + 8, (uint32_t)highest + 1u, 4);
  /* Writing adds to the size, so it has to start from zero. */
  put_le(e + 16, 0, 8);
  /* The checksum keeps its old value: the entry does not validate until it is committed. */
  return oldest;
}

void* zdsp_cache_get_data(const zdsp_cache* cache, int32_t index) {
  return valid_index(cache, index) ? entry_at(cache, index) + ZDSP_CACHE_HEADER_SIZE : NULL;
}

uint64_t zdsp_cache_get_size(const zdsp_cache* cache, int32_t index) {
  return valid_index(cache, index) ? entry_size(entry_at(cache, index)) : 0;
}

int zdsp_cache_write_data(zdsp_cache* cache, int32_t index, uint64_t offset, const void* source, uint64_t length) {
  if (!valid_index(cache, index)) return ZDSP_ERR_ARG;
  /* The subtraction cannot wrap, because the offset was checked just before; adding offset and
     length could. */
  if (offset > cache->capacity || length > cache->capacity - offset) return ZDSP_ERR_CAPACITY;
  if (source == NULL && length > 0) return ZDSP_ERR_ARG;
  uint8_t* e = entry_at(cache, index);
  if (length > 0) memcpy(e + ZDSP_CACHE_HEADER_SIZE + offset, source, (size_t)length);
  /* The size grows by the length whatever the offset: 100 bytes at 0 and then 50 at 100 make 150.
     Each piece should therefore be written once, since a rewritten range counts twice. */
  put_le(e + 16, entry_size(e) + length, 8);
  return ZDSP_OK;
}

/* Seals the entry by storing the checksum over id, counter, size and data. Any later write breaks
   the match, so the entry needs another commit to survive the next initialisation. */
int zdsp_cache_entry_commit(zdsp_cache* cache, int32_t index) {
  if (!valid_index(cache, index)) return ZDSP_ERR_ARG;
  uint8_t* e = entry_at(cache, index);
  if (entry_size(e) > cache->capacity) return ZDSP_ERR_CAPACITY;
  put_le(e + 12, checksum_of(cache, e), 4);
  return ZDSP_OK;
}

int zdsp_cache_remove_entry_by_id(zdsp_cache* cache, uint64_t id) {
  const int32_t index = zdsp_cache_find_entry_by_id(cache, id);
  if (index < 0) return ZDSP_ERR_STATE;
  /* Only the header is cleared; the data bytes stay until the entry is reused. */
  empty_entry(entry_at(cache, index));
  return ZDSP_OK;
}
