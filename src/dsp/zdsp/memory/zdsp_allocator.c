/*
 * Keeps the state that every allocator shares: the text of the first error, the safe space
 * returned when a request cannot be served, a small running hash and the mark for shared blocks
 * nobody has set up yet. The error text belongs to the process and not to one allocator, while the
 * bad flag sits in the allocator itself. Scratch offsets are saved and restored through the ops
 * table, which lets siblings overlay each other whichever allocator is in use.
 */
#include "zdsp/zdsp_allocator.h"

#include <stdio.h>
#include <string.h>

#include "zdsp_internal.h"

static char g_first_error[ZDSP_ERROR_TEXT_SIZE];

_Alignas(128) static uint8_t g_builtin_safe_space[ZDSP_SAFE_SPACE_DEFAULT_SIZE];
static void* g_safe_space = g_builtin_safe_space;
static size_t g_safe_space_size = sizeof(g_builtin_safe_space);

void zdsp_first_error_store_v(const char* format, va_list args) {
  /* A stored text wins, so a failure that merely follows from the first cannot hide it. Reading
     the error empties the buffer and makes room for the next one. */
  if (format == NULL || g_first_error[0] != '\0') return;
  vsnprintf(g_first_error, sizeof(g_first_error), format, args);
}

void zdsp_allocator_get_current_scratch_offset(zdsp_allocator* allocator, uint64_t saved[ZDSP_NUM_BANKS]) {
  allocator->ops->internal_get_offset(allocator, saved);
}

void zdsp_allocator_restore_scratch_offset(zdsp_allocator* allocator, const uint64_t saved[ZDSP_NUM_BANKS]) {
  allocator->ops->internal_set_offset(allocator, saved);
}

bool zdsp_allocator_good(const zdsp_allocator* allocator) { return allocator != NULL && allocator->bad == 0; }

void zdsp_allocator_set_bad_v(zdsp_allocator* allocator, const char* format, va_list args) {
  /* A null allocator still gets its text recorded. */
  if (allocator != NULL) allocator->bad = 1;
  zdsp_first_error_store_v(format, args);
}

void zdsp_allocator_set_bad(zdsp_allocator* allocator, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zdsp_allocator_set_bad_v(allocator, format, args);
  va_end(args);
}

int zdsp_allocator_get_last_error(zdsp_allocator* allocator, char* buffer, size_t size) {
  (void)allocator;
  size_t length = strlen(g_first_error);
  if (buffer != NULL && size > 0) {
    /* One byte is kept for the terminator: with size 4 and the text "cache" the caller gets "cac".
       The return value is still the full length, 5, which reveals the cut. */
    size_t n = length < size - 1 ? length : size - 1;
    memcpy(buffer, g_first_error, n);
    buffer[n] = '\0';
  }
  g_first_error[0] = '\0';
  return (int)length;
}

void zdsp_hash_init(uint32_t* state) { *state = 5381u; }

void zdsp_hash_update(uint32_t* state, const void* bytes, size_t length) {
  const unsigned char* p = (const unsigned char*)bytes;
  uint32_t h = *state;
  /* Carries on from the stored state, so hashing a record piece by piece equals hashing it in one
     go. Arithmetic wraps at 32 bits; from 5381 the byte 97 gives 5381 * 33 + 97 = 177670. */
  for (size_t i = 0; i < length; ++i) h = h * 33u + p[i];
  *state = h;
}

uint32_t zdsp_create_hashed_index(const char* name, uint64_t size, const char* tag) {
  uint32_t state;
  unsigned char le[8];
  /* The size goes in as eight little-endian bytes, so the index does not depend on the host's byte
     order. */
  for (int i = 0; i < 8; ++i) le[i] = (unsigned char)(size >> (8 * i));
  zdsp_hash_init(&state);
  if (name != NULL) zdsp_hash_update(&state, name, strlen(name));
  zdsp_hash_update(&state, le, sizeof(le));
  if (tag != NULL) zdsp_hash_update(&state, tag, strlen(tag));
  return state;
}

#define ZDSP_UNINITIALIZED_MARK 0xdeadbeefu

/* The block must hold at least four bytes; callers check the size first. */
void zdsp_shared_mem_set_uninitialized(void* block) {
  const uint32_t mark = ZDSP_UNINITIALIZED_MARK;
  memcpy(block, &mark, sizeof(mark));
}

bool zdsp_shared_mem_is_uninitialized(const void* block) {
  uint32_t word;
  memcpy(&word, block, sizeof(word));
  return word == ZDSP_UNINITIALIZED_MARK;
}

void* zdsp_get_safe_space(void) { return g_safe_space; }

size_t zdsp_get_safe_space_size(void) { return g_safe_space_size; }

/* The area stays the caller's and must outlive its use here. Null brings back the built-in area
   together with its own size. */
void zdsp_set_safe_space(void* area, size_t size) {
  if (area == NULL) {
    g_safe_space = g_builtin_safe_space;
    g_safe_space_size = sizeof(g_builtin_safe_space);
  } else {
    g_safe_space = area;
    g_safe_space_size = size;
  }
}

bool zdsp_in_safe_space(const void* pointer) {
  uintptr_t p = (uintptr_t)pointer;
  uintptr_t start = (uintptr_t)g_safe_space;
  /* The end is exclusive: a pointer exactly one past the area is outside. */
  return p >= start && p < start + g_safe_space_size;
}
