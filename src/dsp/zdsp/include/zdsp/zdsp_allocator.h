#ifndef ZDSP_ALLOCATOR_H
#define ZDSP_ALLOCATOR_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZDSP_NUM_BANKS 8
#define ZDSP_NUM_SHARED 16
#define ZDSP_NUM_REGISTERED 64
#define ZDSP_ERROR_TEXT_SIZE 256
#define ZDSP_SAFE_SPACE_DEFAULT_SIZE 8192

/* Memory kinds of an allocation request. */
enum {
  ZDSP_MEM_PERSISTENT = 0, /* kept for the life of the component */
  ZDSP_MEM_SCRATCH = 1,    /* valid only within one process call, overlaid between siblings */
  ZDSP_MEM_SHARED = 2      /* one block per id, handed to every requester of that id */
};

/* The bank every component of the library uses for persistent and scratch memory. */
#define ZDSP_BANK_DEFAULT 2u

typedef void (*zdsp_release_fn)(void* object);

typedef struct zdsp_allocator zdsp_allocator;

typedef struct zdsp_allocator_ops {
  /* count x size bytes; for kind 2, bank carries the shared block's id. */
  void* (*alloc)(zdsp_allocator* allocator, int kind, size_t count, size_t size, uint32_t bank, int zero,
                 const char* name, int line);
  void (*internal_get_offset)(zdsp_allocator* allocator, uint64_t saved[ZDSP_NUM_BANKS]);
  void (*internal_set_offset)(zdsp_allocator* allocator, const uint64_t saved[ZDSP_NUM_BANKS]);
  void* (*internal_alloc)(zdsp_allocator* allocator, void* object, zdsp_release_fn release);
} zdsp_allocator_ops;

struct zdsp_allocator {
  const zdsp_allocator_ops* ops;
  uint8_t bad;
  uint32_t alignment;
};

/* ---- requests (what component alloc functions call) ---- */

static inline void* zdsp_allocator_alloc(zdsp_allocator* a, int kind, size_t count, size_t size, uint32_t bank,
                                         int zero, const char* name, int line) {
  return a->ops->alloc(a, kind, count, size, bank, zero, name, line);
}
/* Persistent memory in the library's bank. */
static inline void* zdsp_alloc_persistent(zdsp_allocator* a, size_t count, size_t size, int zero) {
  return a->ops->alloc(a, ZDSP_MEM_PERSISTENT, count, size, ZDSP_BANK_DEFAULT, zero, "", 0);
}
/* Scratch memory in the library's bank (not cleared). */
static inline void* zdsp_alloc_scratch(zdsp_allocator* a, size_t count, size_t size) {
  return a->ops->alloc(a, ZDSP_MEM_SCRATCH, count, size, ZDSP_BANK_DEFAULT, 0, "", 0);
}
/* A shared block of `bytes` for `id`, naming the requesting source location. */
#define ZDSP_ALLOC_SHARED(allocator, bytes, id) \
  zdsp_allocator_alloc((allocator), ZDSP_MEM_SHARED, 1, (bytes), (id), 0, __FILE__, __LINE__)

static inline void* zdsp_allocator_register(zdsp_allocator* a, void* object, zdsp_release_fn release) {
  return a->ops->internal_alloc(a, object, release);
}

void zdsp_allocator_get_current_scratch_offset(zdsp_allocator* allocator, uint64_t saved[ZDSP_NUM_BANKS]);
void zdsp_allocator_restore_scratch_offset(zdsp_allocator* allocator, const uint64_t saved[ZDSP_NUM_BANKS]);

bool zdsp_allocator_good(const zdsp_allocator* allocator);
void zdsp_allocator_set_bad(zdsp_allocator* allocator, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void zdsp_allocator_set_bad_v(zdsp_allocator* allocator, const char* format, va_list args);
/* Copies the process-wide first-error text into buffer (truncated, terminated), empties it and
 * returns the length of the stored text. */
int zdsp_allocator_get_last_error(zdsp_allocator* allocator, char* buffer, size_t size);

/* ---- shared blocks and hash ---- */

uint32_t zdsp_create_hashed_index(const char* name, uint64_t size, const char* tag);
void zdsp_shared_mem_set_uninitialized(void* block);
bool zdsp_shared_mem_is_uninitialized(const void* block);

void zdsp_hash_init(uint32_t* state);
void zdsp_hash_update(uint32_t* state, const void* bytes, size_t length);

/* ---- safe space ---- */

void* zdsp_get_safe_space(void);
size_t zdsp_get_safe_space_size(void);
/* A null area selects the built-in 8192-byte area. */
void zdsp_set_safe_space(void* area, size_t size);
bool zdsp_in_safe_space(const void* pointer);

/* ---- memory measurer: the first pass ---- */

typedef struct zdsp_registry_entry {
  void* object;
  zdsp_release_fn release;
} zdsp_registry_entry;

typedef struct zdsp_measured_shared {
  uint64_t size;
  uint32_t id; /* 0 = empty */
} zdsp_measured_shared;

typedef struct zdsp_mem_measurer {
  zdsp_allocator base;
  uint64_t persistent[ZDSP_NUM_BANKS];
  uint64_t scratch_high[ZDSP_NUM_BANKS];
  uint64_t scratch_current[ZDSP_NUM_BANKS];
  uint64_t scratch_total[ZDSP_NUM_BANKS];
  zdsp_registry_entry registry[ZDSP_NUM_REGISTERED];
  zdsp_measured_shared shared[ZDSP_NUM_SHARED];
  uint8_t done;
} zdsp_mem_measurer;

/* Alignment 0 selects the current default alignment. */
zdsp_allocator* zdsp_mem_measurer_init(zdsp_mem_measurer* measurer, uint32_t alignment);
void zdsp_mem_measurer_done(zdsp_mem_measurer* measurer, bool print);
/* Persistent total (kind 0) or scratch high-water mark (kind 1) of a bank; 0 otherwise. */
uint64_t zdsp_mem_measurer_size(const zdsp_mem_measurer* measurer, int kind, uint32_t bank);
uint64_t zdsp_mem_measurer_total_mem(const zdsp_mem_measurer* measurer);

/* ---- auto allocator: the second pass, carving banks sized by a measurer ---- */

typedef struct zdsp_shared_block {
  void* block;
  uint64_t size;
  uint32_t id;
} zdsp_shared_block;

typedef struct zdsp_auto_allocator {
  zdsp_allocator base;
  uint8_t* persistent_base[ZDSP_NUM_BANKS];
  uint64_t persistent_offset[ZDSP_NUM_BANKS];
  uint8_t* scratch_base[ZDSP_NUM_BANKS];
  uint64_t scratch_offset[ZDSP_NUM_BANKS];
  zdsp_registry_entry registry[ZDSP_NUM_REGISTERED];
  zdsp_shared_block shared[ZDSP_NUM_SHARED];
  /* Measured bank sizes: a request that would run past its bank is refused, not carved. */
  uint64_t persistent_size[ZDSP_NUM_BANKS];
  uint64_t scratch_size[ZDSP_NUM_BANKS];
} zdsp_auto_allocator;

zdsp_allocator* zdsp_auto_allocator_init(const zdsp_mem_measurer* measurer, zdsp_auto_allocator* automatic);
void zdsp_auto_allocator_reset(zdsp_auto_allocator* automatic);
void* zdsp_auto_allocator_data(const zdsp_auto_allocator* automatic, int kind, uint32_t bank);
void zdsp_auto_allocator_free(zdsp_auto_allocator* automatic);

/* ---- heap allocator: one pass, one heap block per request ---- */

typedef struct zdsp_malloc_block {
  void* block;   /* or the registered object */
  int32_t kind;  /* -1 for a registered object */
  uint32_t bank; /* or the shared id */
  uint64_t size;
  zdsp_release_fn release;
  const char* name;
  int32_t line;
  struct zdsp_malloc_block* next;
} zdsp_malloc_block;

typedef struct zdsp_malloc_allocator {
  zdsp_allocator base;
  zdsp_malloc_block* head; /* newest first */
} zdsp_malloc_allocator;

typedef void (*zdsp_malloc_dump_fn)(void* user, void* pointer, uint64_t bytes, int kind, uint32_t bank);

zdsp_allocator* zdsp_malloc_allocator_init(uint32_t alignment, zdsp_malloc_allocator* allocator);
void zdsp_malloc_allocator_free(zdsp_malloc_allocator* allocator);
void zdsp_malloc_allocator_dump_cb(zdsp_malloc_allocator* allocator, zdsp_malloc_dump_fn callback, void* user);

#ifdef __cplusplus
}
#endif

#endif
