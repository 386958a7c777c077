/* First allocation pass: every request is answered with the safe space and only its size is
 * recorded, so that the second pass can carve the same requests out of a few exact banks. */
#include <stdio.h>
#include <string.h>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_malloc.h"
#include "zdsp_internal.h"

#define SAFE_SPACE_MARK 0xdeadbeefu
/* Bounds both the marking and the later scan to 8192 bytes, or less if the safe space is smaller. */
#define SAFE_SPACE_MARKED_WORDS 2048u

static size_t marked_words(void) {
  size_t words = zdsp_get_safe_space_size() / sizeof(uint32_t);
  return words < SAFE_SPACE_MARKED_WORDS ? words : SAFE_SPACE_MARKED_WORDS;
}

/* Every request gets the same address, so blocks overlap and nothing written during this pass can
   be relied on afterwards. Only the sizes matter, and they depend on the order of requests just as
   in the second pass. */
static void* measurer_alloc(zdsp_allocator* allocator, int kind, size_t count, size_t size, uint32_t bank, int zero,
                            const char* name, int line) {
  zdsp_mem_measurer* m = (zdsp_mem_measurer*)allocator;
  uint64_t bytes = (uint64_t)count * (uint64_t)size;
  uint64_t alignment = allocator->alignment;
  (void)zero;
  (void)name;
  (void)line;
  if ((kind == ZDSP_MEM_PERSISTENT || kind == ZDSP_MEM_SCRATCH) && bank >= ZDSP_NUM_BANKS) {
    zdsp_allocator_set_bad(allocator, "Invalid memory bank %u", (unsigned)bank);
    return zdsp_get_safe_space();
  }
  if (kind == ZDSP_MEM_PERSISTENT) {
    /* Aligns the start and leaves the end unpadded: requests of 20 and 10 bytes at alignment 16
       give 20, then 32 + 10 = 42. */
    m->persistent[bank] = zdsp_round_up(m->persistent[bank], alignment) + bytes;
  } else if (kind == ZDSP_MEM_SCRATCH) {
    /* Here the size is rounded instead, so the running offset stays a multiple of the alignment.
       Requests of 20 and 10 bytes count as 32 and 48, while the second pass ends at 42, so the
       peak always has room for it. */
    uint64_t r = zdsp_round_up(bytes, alignment);
    m->scratch_current[bank] += r;
    m->scratch_total[bank] += r;
    /* The current value falls when an offset is restored, but the peak does not. Two siblings of
       64 and 96 bytes starting at the same offset leave a peak of 96 and a total of 160. */
    if (m->scratch_current[bank] > m->scratch_high[bank]) m->scratch_high[bank] = m->scratch_current[bank];
  } else if (kind == ZDSP_MEM_SHARED) {
    int i;
    for (i = 0; i < ZDSP_NUM_SHARED; ++i) {
      /* The first request for an id fixes its size; later ones with the same id change nothing and
         share that block. */
      if (m->shared[i].id == bank) break;
      if (m->shared[i].id == 0) {
        m->shared[i].size = bytes;
        m->shared[i].id = bank;
        break;
      }
    }
    /* The index reaches the limit only if no entry matched and none was free. */
    if (i == ZDSP_NUM_SHARED) zdsp_allocator_set_bad(allocator, "Max # shared allocations reached");
  }
  return zdsp_get_safe_space();
}

static void measurer_get_offset(zdsp_allocator* allocator, uint64_t saved[ZDSP_NUM_BANKS]) {
  memcpy(saved, ((zdsp_mem_measurer*)allocator)->scratch_current, sizeof(uint64_t) * ZDSP_NUM_BANKS);
}

/* Puts back the current offsets alone. Restoring the peak as well would lose what the finished
   sibling needed. */
static void measurer_set_offset(zdsp_allocator* allocator, const uint64_t saved[ZDSP_NUM_BANKS]) {
  memcpy(((zdsp_mem_measurer*)allocator)->scratch_current, saved, sizeof(uint64_t) * ZDSP_NUM_BANKS);
}

/* Objects made during measuring are recorded here so that zdsp_mem_measurer_done can release them.
   Null means the table is full and the object was not taken. */
static void* measurer_internal_alloc(zdsp_allocator* allocator, void* object, zdsp_release_fn release) {
  zdsp_mem_measurer* m = (zdsp_mem_measurer*)allocator;
  for (int i = 0; i < ZDSP_NUM_REGISTERED; ++i) {
    if (m->registry[i].object == NULL) {
      m->registry[i].object = object;
      m->registry[i].release = release;
      return object;
    }
  }
  return NULL;
}

static const zdsp_allocator_ops measurer_ops = {
    .alloc = measurer_alloc,
    .internal_get_offset = measurer_get_offset,
    .internal_set_offset = measurer_set_offset,
    .internal_alloc = measurer_internal_alloc,
};

/* Set the safe space before this call, because the marks are written into the area in force now.
   They are written as 32-bit words, so the area must be aligned for those. */
zdsp_allocator* zdsp_mem_measurer_init(zdsp_mem_measurer* measurer, uint32_t alignment) {
  memset(measurer, 0, sizeof(*measurer));
  measurer->base.ops = &measurer_ops;
  measurer->base.alignment = alignment == 0 ? zdsp_malloc_get_alignment() : alignment;
  uint32_t* words = (uint32_t*)zdsp_get_safe_space();
  size_t n = marked_words();
  for (size_t i = 0; i < n; ++i) words[i] = SAFE_SPACE_MARK;
  return &measurer->base;
}

static void print_row(const char* label, const uint64_t values[ZDSP_NUM_BANKS]) {
  int32_t sum = 0;
  printf("%12s", label);
  for (int b = 0; b < ZDSP_NUM_BANKS; ++b) {
    printf("%8d", (int32_t)values[b]);
    sum += (int32_t)values[b];
  }
  printf("%8d\n", sum);
}

/* Ends the pass. Registered objects are released whether or not the table is printed, and their
   slots are not cleared, so it is to be called once per measurer. */
void zdsp_mem_measurer_done(zdsp_mem_measurer* measurer, bool print) {
  if (print) {
    int32_t shared = 0, persistent = 0, scratch = 0;
    for (int i = 0; i < ZDSP_NUM_SHARED; ++i) shared += (int32_t)measurer->shared[i].size;
    for (int b = 0; b < ZDSP_NUM_BANKS; ++b) {
      persistent += (int32_t)measurer->persistent[b];
      scratch += (int32_t)measurer->scratch_high[b];
    }
    printf("%12s", "Index");
    for (int b = 0; b < ZDSP_NUM_BANKS; ++b) printf("%8d", b);
    printf("%8s\n", "TOTAL");
    print_row("PERSISTENT", measurer->persistent);
    print_row("SCRATCH", measurer->scratch_high);
    print_row("SCRATCH(TOT)", measurer->scratch_total);
    printf("%12s: %8d\n", "SHARED(TOT)", shared);
    printf("%12s%*d\n", "", 72, persistent + scratch);
    const uint32_t* words = (const uint32_t*)zdsp_get_safe_space();
    /* All requests start at the same address, so the last word that lost its mark shows how far
       any component wrote. If that is word 9, the report says 40 bytes; memory requested but never
       written does not show. */
    for (size_t i = marked_words(); i-- > 0;) {
      if (words[i] != SAFE_SPACE_MARK) {
        printf("Largest allocation size: %d bytes\n", (int32_t)(4 * (i + 1)));
        break;
      }
    }
    fflush(stdout);
  }
  for (int i = 0; i < ZDSP_NUM_REGISTERED; ++i) {
    zdsp_registry_entry* e = &measurer->registry[i];
    if (e->object != NULL && e->release != NULL) e->release(e->object);
  }
  measurer->done = 1;
}

/* For scratch this is the peak, the amount the second pass takes from the heap. */
uint64_t zdsp_mem_measurer_size(const zdsp_mem_measurer* measurer, int kind, uint32_t bank) {
  if (measurer == NULL || bank >= ZDSP_NUM_BANKS) return 0;
  if (kind == ZDSP_MEM_PERSISTENT) return measurer->persistent[bank];
  if (kind == ZDSP_MEM_SCRATCH) return measurer->scratch_high[bank];
  return 0;
}

uint64_t zdsp_mem_measurer_total_mem(const zdsp_mem_measurer* measurer) {
  uint64_t total = 0;
  if (measurer == NULL) return 0;
  /* Shared blocks are left out of this sum. */
  for (int b = 0; b < ZDSP_NUM_BANKS; ++b) total += measurer->persistent[b] + measurer->scratch_high[b];
  return total;
}
