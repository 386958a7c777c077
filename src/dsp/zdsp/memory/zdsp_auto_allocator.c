/* Second allocation pass: the measured banks are taken from the heap once and the same request
 * sequence carves them. */
#include <string.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_malloc.h"
#include "zdsp_internal.h"

/* Serves requests by advancing an offset inside the bank, so the caller must repeat the sequence
   of the measuring pass. For shared memory the bank argument is an id, which is why it is looked
   up before the bank range check. Every failure marks the allocator bad and returns the safe space
   instead of null, because alloc functions write through the result straight away. */
static void* auto_alloc(zdsp_allocator* allocator, int kind, size_t count, size_t size, uint32_t bank, int zero,
                        const char* name, int line) {
  zdsp_auto_allocator* a = (zdsp_auto_allocator*)allocator;
  uint64_t bytes = (uint64_t)count * (uint64_t)size;
  if (kind == ZDSP_MEM_SHARED) {
    /* Entries are filled from the front and id 0 ends the list, so 0 cannot name a shared block. */
    for (int i = 0; i < ZDSP_NUM_SHARED && a->shared[i].id != 0; ++i) {
      if (a->shared[i].id == bank) return a->shared[i].block;
    }
    zdsp_allocator_set_bad(allocator, "Shared memory not found (%s:%d)", name ? name : "", line);
    return zdsp_get_safe_space();
  }
  if (kind != ZDSP_MEM_PERSISTENT && kind != ZDSP_MEM_SCRATCH) {
    zdsp_allocator_set_bad(allocator, "Invalid memory kind %d", kind);
    return zdsp_get_safe_space();
  }
  if (bank >= ZDSP_NUM_BANKS) {
    zdsp_allocator_set_bad(allocator, "Invalid memory bank %u", (unsigned)bank);
    return zdsp_get_safe_space();
  }
  uint8_t* base = kind == ZDSP_MEM_PERSISTENT ? a->persistent_base[bank] : a->scratch_base[bank];
  uint64_t* offset = kind == ZDSP_MEM_PERSISTENT ? &a->persistent_offset[bank] : &a->scratch_offset[bank];
  uint64_t capacity = kind == ZDSP_MEM_PERSISTENT ? a->persistent_size[bank] : a->scratch_size[bank];
  /* Only the start is aligned, not the end: with alignment 16 and offset 20, a request for 10
     bytes starts at 32 and leaves the offset at 42. The measurer sizes persistent banks by the
     same formula, so an equal sequence fits exactly. */
  uint64_t start = zdsp_round_up(*offset, allocator->alignment);
  /* A bank that measured zero bytes has no heap block, yet an empty request to it is legitimate
     and must not mark the allocator bad. */
  if (bytes == 0 && base == NULL) return zdsp_get_safe_space();
  /* A second pass that asks for more than the first pass measured (or a bank the heap could not
   * give) must not write past the bank. */
  if (base == NULL || start + bytes > capacity) {
    zdsp_allocator_set_bad(allocator, "Allocation of %llu bytes does not fit bank %u (kind %d)",
                           (unsigned long long)bytes, (unsigned)bank, kind);
    return zdsp_get_safe_space();
  }
  *offset = start + bytes;
  /* The zeroing at set-up does not replace this one: after a reset or a restored scratch offset
     the same bytes are handed out again with old contents. */
  if (zero) memset(base + start, 0, (size_t)bytes);
  return base + start;
}

/* Only scratch is saved and restored. Persistent offsets never go back here, since those blocks
   must keep their own space for the allocator's whole life. */
static void auto_get_offset(zdsp_allocator* allocator, uint64_t saved[ZDSP_NUM_BANKS]) {
  memcpy(saved, ((zdsp_auto_allocator*)allocator)->scratch_offset, sizeof(uint64_t) * ZDSP_NUM_BANKS);
}

static void auto_set_offset(zdsp_allocator* allocator, const uint64_t saved[ZDSP_NUM_BANKS]) {
  memcpy(((zdsp_auto_allocator*)allocator)->scratch_offset, saved, sizeof(uint64_t) * ZDSP_NUM_BANKS);
}

/* Takes the first free slot. When all slots are taken it returns null and the object is not
   recorded, so zdsp_auto_allocator_free will not release it. */
static void* auto_internal_alloc(zdsp_allocator* allocator, void* object, zdsp_release_fn release) {
  zdsp_auto_allocator* a = (zdsp_auto_allocator*)allocator;
  for (int i = 0; i < ZDSP_NUM_REGISTERED; ++i) {
    if (a->registry[i].object == NULL) {
      a->registry[i].object = object;
      a->registry[i].release = release;
      return object;
    }
  }
  return NULL;
}

static const zdsp_allocator_ops auto_ops = {
    .alloc = auto_alloc,
    .internal_get_offset = auto_get_offset,
    .internal_set_offset = auto_set_offset,
    .internal_alloc = auto_internal_alloc,
};

/* Needs a measurer whose pass is complete, as its sizes become the bank capacities. The structure
   is wiped first, so one that still owns blocks must be freed before it comes here. A bank the
   heap refuses keeps a null base and size 0, and the failure is reported by the first non-empty
   request to that bank. */
zdsp_allocator* zdsp_auto_allocator_init(const zdsp_mem_measurer* measurer, zdsp_auto_allocator* automatic) {
  zdsp_auto_allocator* a = automatic;
  uint32_t alignment = measurer->base.alignment;
  memset(a, 0, sizeof(*a));
  a->base.ops = &auto_ops;
  a->base.alignment = alignment;
  for (uint32_t b = 0; b < ZDSP_NUM_BANKS; ++b) {
    if (measurer->persistent[b] != 0) {
      a->persistent_base[b] = (uint8_t*)zdsp_malloc_aligned(alignment, (size_t)measurer->persistent[b], 0, b);
      if (a->persistent_base[b] != NULL) {
        a->persistent_size[b] = measurer->persistent[b];
        /* Touched now, at set-up, so that no part of it (the parts carved without zeroing too)
         * costs the audio thread a first-touch page fault. */
        memset(a->persistent_base[b], 0, (size_t)a->persistent_size[b]);
      }
    }
  }
  for (uint32_t b = 0; b < ZDSP_NUM_BANKS; ++b) {
    /* The peak is used and not the running total, because siblings that restore the offset share
       the same bytes. */
    if (measurer->scratch_high[b] != 0) {
      a->scratch_base[b] = (uint8_t*)zdsp_malloc_aligned(alignment, (size_t)measurer->scratch_high[b], 1, b);
      if (a->scratch_base[b] != NULL) {
        a->scratch_size[b] = measurer->scratch_high[b];
        memset(a->scratch_base[b], 0, (size_t)a->scratch_size[b]);
      }
    }
  }
  for (int i = 0; i < ZDSP_NUM_SHARED && measurer->shared[i].id != 0; ++i) {
    void* block = zdsp_malloc_aligned(alignment, (size_t)measurer->shared[i].size, 2, measurer->shared[i].id);
    if (block == NULL) break; /* later requests for it report "Shared memory not found" */
    /* Touched at set-up, as above. */
    memset(block, 0, (size_t)measurer->shared[i].size);
    a->shared[i].block = block;
    a->shared[i].size = measurer->shared[i].size;
    a->shared[i].id = measurer->shared[i].id;
    /* Must follow the zeroing, which would wipe the mark. A block under four bytes cannot hold the
       mark and simply stays zeroed. */
    if (a->shared[i].size >= sizeof(uint32_t)) zdsp_shared_mem_set_uninitialized(block);
  }
  return &a->base;
}

/* Rewinds the offsets and nothing else: the banks, their contents, the shared blocks and the
   registered objects stay. Repeating the same requests then yields the same addresses. */
void zdsp_auto_allocator_reset(zdsp_auto_allocator* automatic) {
  if (automatic == NULL) return;
  memset(automatic->persistent_offset, 0, sizeof(automatic->persistent_offset));
  memset(automatic->scratch_offset, 0, sizeof(automatic->scratch_offset));
}

/* Gives the start of a whole bank. Shared memory has no bank, so that kind yields null. */
void* zdsp_auto_allocator_data(const zdsp_auto_allocator* automatic, int kind, uint32_t bank) {
  if (automatic == NULL || bank >= ZDSP_NUM_BANKS) return NULL;
  if (kind == ZDSP_MEM_PERSISTENT) return automatic->persistent_base[bank];
  if (kind == ZDSP_MEM_SCRATCH) return automatic->scratch_base[bank];
  return NULL;
}

void zdsp_auto_allocator_free(zdsp_auto_allocator* automatic) {
  zdsp_auto_allocator* a = automatic;
  if (a == NULL) return;
  /* Registered objects go first because one may lie inside a bank, and its release function must
     still be able to read it. Slots fill from the front, so the first empty one ends the walk. */
  for (int i = 0; i < ZDSP_NUM_REGISTERED && a->registry[i].object != NULL; ++i) {
    if (a->registry[i].release != NULL) a->registry[i].release(a->registry[i].object);
    a->registry[i].object = NULL;
    a->registry[i].release = NULL;
  }
  for (int b = 0; b < ZDSP_NUM_BANKS; ++b) {
    zdsp_free(a->persistent_base[b]);
    zdsp_free(a->scratch_base[b]);
    a->persistent_base[b] = NULL;
    a->scratch_base[b] = NULL;
    a->persistent_size[b] = 0;
    a->scratch_size[b] = 0;
  }
  for (int i = 0; i < ZDSP_NUM_SHARED && a->shared[i].id != 0; ++i) {
    zdsp_free(a->shared[i].block);
    a->shared[i].block = NULL;
    /* Clearing the ids as well as the pointers means a second call finds nothing left to free. */
    a->shared[i].id = 0;
  }
}
