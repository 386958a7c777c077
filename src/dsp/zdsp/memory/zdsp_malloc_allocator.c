/* Single-pass allocator: every request is its own heap block, recorded in a list that
 * zdsp_malloc_allocator_free walks. Scratch is never shared, so offsets are not tracked. */
#include <string.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_malloc.h"

static zdsp_malloc_block* take_record(zdsp_malloc_allocator* m) {
  uint32_t alignment = m->base.alignment;
  if (!zdsp_malloc_alignment_valid(alignment)) alignment = zdsp_malloc_get_alignment();
  size_t bytes = alignment + 63;
  if (bytes < sizeof(zdsp_malloc_block)) bytes = sizeof(zdsp_malloc_block);
  zdsp_malloc_block* record = (zdsp_malloc_block*)zdsp_malloc_aligned(alignment, bytes, 0, 0);
  if (record == NULL) return NULL;
  memset(record, 0, sizeof(*record));
  record->next = m->head;
  m->head = record;
  return record;
}

static void* heap_alloc(zdsp_allocator* allocator, int kind, size_t count, size_t size, uint32_t bank, int zero,
                        const char* name, int line) {
  zdsp_malloc_allocator* m = (zdsp_malloc_allocator*)allocator;
  if (kind == ZDSP_MEM_SHARED) {
    for (zdsp_malloc_block* r = m->head; r != NULL; r = r->next) {
      if (r->kind == ZDSP_MEM_SHARED && r->bank == bank) return r->block;
    }
  }
  uint64_t bytes = (uint64_t)count * (uint64_t)size;
  void* block = NULL;
  zdsp_malloc_block* record = NULL;
  if (size == 0 || count <= SIZE_MAX / size) {
    record = take_record(m);
    if (record != NULL) {
      block = zdsp_malloc_aligned(allocator->alignment, (size_t)bytes, kind, bank);
    }
  }
  /* A null block would be written through by the component's alloc function: mark the
   * allocator failed and hand out the safe space, as the measured allocators do. */
  if (block == NULL) {
    zdsp_allocator_set_bad(allocator, "Heap allocation of %llu bytes failed", (unsigned long long)bytes);
    if (record != NULL) {
      m->head = record->next;
      zdsp_free(record);
    }
    return zdsp_get_safe_space();
  }
  /* Written whether or not zeros were asked for: every page is touched here, at set-up, so the
   * audio thread never takes a first-touch page fault (a fiber stack's deeper frames, a lane's
   * buffers first used at its first switch). */
  (void)zero;
  memset(block, 0, (size_t)bytes);
  record->block = block;
  record->kind = kind;
  record->bank = bank;
  record->size = bytes;
  record->release = zdsp_free;
  record->name = name;
  record->line = line;
  if (kind == ZDSP_MEM_SHARED && bytes >= sizeof(uint32_t)) zdsp_shared_mem_set_uninitialized(block);
  return block;
}

static void heap_get_offset(zdsp_allocator* allocator, uint64_t saved[ZDSP_NUM_BANKS]) {
  (void)allocator;
  (void)saved;
}

static void heap_set_offset(zdsp_allocator* allocator, const uint64_t saved[ZDSP_NUM_BANKS]) {
  (void)allocator;
  (void)saved;
}

static void* heap_internal_alloc(zdsp_allocator* allocator, void* object, zdsp_release_fn release) {
  zdsp_malloc_block* record = take_record((zdsp_malloc_allocator*)allocator);
  if (record == NULL) return NULL;
  record->block = object;
  record->kind = -1;
  record->release = release;
  return object;
}

static const zdsp_allocator_ops heap_ops = {
    .alloc = heap_alloc,
    .internal_get_offset = heap_get_offset,
    .internal_set_offset = heap_set_offset,
    .internal_alloc = heap_internal_alloc,
};

zdsp_allocator* zdsp_malloc_allocator_init(uint32_t alignment, zdsp_malloc_allocator* allocator) {
  memset(allocator, 0, sizeof(*allocator));
  allocator->base.ops = &heap_ops;
  allocator->base.alignment = alignment == 0 ? zdsp_malloc_get_alignment() : alignment;
  return &allocator->base;
}

void zdsp_malloc_allocator_free(zdsp_malloc_allocator* allocator) {
  if (allocator == NULL) return;
  zdsp_malloc_block* r = allocator->head;
  while (r != NULL) {
    zdsp_malloc_block* next = r->next;
    if (r->release != NULL) r->release(r->block);
    zdsp_free(r);
    r = next;
  }
  allocator->head = NULL;
}

void zdsp_malloc_allocator_dump_cb(zdsp_malloc_allocator* allocator, zdsp_malloc_dump_fn callback, void* user) {
  if (allocator == NULL || callback == NULL) return;
  for (zdsp_malloc_block* r = allocator->head; r != NULL; r = r->next)
    callback(user, r->block, r->size, r->kind, r->bank);
}
