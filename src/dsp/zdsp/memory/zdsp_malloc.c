/*
 * Hands out aligned memory from a replaceable backend and keeps the backend's own pointer in the
 * bytes just ahead of each block, where zdsp_free finds it. Blocks from here must therefore go
 * back through zdsp_free, and while the backend that made them is still installed. Calls that name
 * no alignment use the global one.
 */
#include "zdsp/zdsp_malloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zdsp/zdsp_status.h"
#include "zdsp_internal.h"

static void* default_alloc(void* user, size_t bytes, int kind, uint32_t bank) {
  (void)user;
  (void)kind;
  (void)bank;
  void* raw = malloc(bytes);
  if (raw == NULL) printf("Tried to malloc %d bytes failed!\n", (int)bytes);
  return raw;
}

static void default_free(void* user, void* raw) {
  (void)user;
  free(raw);
}

static zdsp_backend_alloc_fn g_alloc = default_alloc;
static zdsp_backend_free_fn g_free = default_free;
static void* g_user = NULL;
static uint32_t g_alignment = 16;

int zdsp_malloc_alignment_valid(uint32_t alignment) {
  return alignment >= 4 && alignment <= 128 && zdsp_is_power_of_two((int)alignment);
}

void* zdsp_malloc_aligned(uint32_t alignment, size_t size, int kind, uint32_t bank) {
  if (!zdsp_malloc_alignment_valid(alignment)) return NULL;
  /* Rejects sizes that would wrap once the padding is added. */
  if (size > SIZE_MAX - alignment - 7) return NULL;
  uint8_t* raw = (uint8_t*)g_alloc(g_user, size + alignment + 7, kind, bank);
  if (raw == NULL) return NULL;
  /* With raw address 1000 and alignment 16, 1000 + 23 = 1023 rounds down to 1008. At least 8 bytes
     always lie between raw and result, enough for the saved pointer, and the requested size still
     fits behind. */
  uintptr_t result = ((uintptr_t)raw + alignment + 7) & ~(uintptr_t)(alignment - 1);
  /* Copied bytewise, since at alignment 4 the slot may not be aligned for a pointer. */
  memcpy((void*)(result - sizeof(void*)), &raw, sizeof(void*));
  return (void*)result;
}

void* zdsp_malloc(size_t size, int kind, uint32_t bank) { return zdsp_malloc_aligned(g_alignment, size, kind, bank); }

void* zdsp_calloc_aligned(uint32_t alignment, size_t count, size_t size, int kind, uint32_t bank) {
  if (size != 0 && count > SIZE_MAX / size) return NULL;
  void* block = zdsp_malloc_aligned(alignment, count * size, kind, bank);
  if (block != NULL) memset(block, 0, count * size);
  return block;
}

void* zdsp_calloc(size_t count, size_t size, int kind, uint32_t bank) {
  return zdsp_calloc_aligned(g_alignment, count, size, kind, bank);
}

void zdsp_free(void* pointer) {
  if (pointer == NULL) return;
  void* raw;
  memcpy(&raw, (uint8_t*)pointer - sizeof(void*), sizeof(void*));
  g_free(g_user, raw);
}

int zdsp_malloc_set_alignment(uint32_t alignment) {
  if (!zdsp_malloc_alignment_valid(alignment)) return ZDSP_ERR_ARG;
  g_alignment = alignment;
  return ZDSP_OK;
}

uint32_t zdsp_malloc_get_alignment(void) { return g_alignment; }

/* Switch only while no blocks are outstanding: zdsp_free uses the current release function, not
   the one paired with the block. */
int zdsp_malloc_set_backend(zdsp_backend_alloc_fn allocate, zdsp_backend_free_fn release, void* user) {
  if (allocate == NULL || release == NULL) return ZDSP_ERR_ARG;
  g_alloc = allocate;
  g_free = release;
  g_user = user;
  return ZDSP_OK;
}

void zdsp_malloc_reset_default_backend(void) {
  g_alloc = default_alloc;
  g_free = default_free;
  g_user = NULL;
}
