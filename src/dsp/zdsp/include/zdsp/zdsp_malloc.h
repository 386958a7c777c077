#ifndef ZDSP_MALLOC_H
#define ZDSP_MALLOC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Aligned heap blocks over a replaceable backend. Alignments: powers of two from 4 to 128. */
void* zdsp_malloc_aligned(uint32_t alignment, size_t size, int kind, uint32_t bank);
void* zdsp_malloc(size_t size, int kind, uint32_t bank);
void* zdsp_calloc(size_t count, size_t size, int kind, uint32_t bank);
void* zdsp_calloc_aligned(uint32_t alignment, size_t count, size_t size, int kind, uint32_t bank);
void zdsp_free(void* pointer);

/* 0, or 3 (default kept) unless the alignment is a power of two from 4 to 128. */
int zdsp_malloc_set_alignment(uint32_t alignment);
uint32_t zdsp_malloc_get_alignment(void);
int zdsp_malloc_alignment_valid(uint32_t alignment);

typedef void* (*zdsp_backend_alloc_fn)(void* user, size_t bytes, int kind, uint32_t bank);
typedef void (*zdsp_backend_free_fn)(void* user, void* raw);

/* 0, or 3 when either function is null. */
int zdsp_malloc_set_backend(zdsp_backend_alloc_fn allocate, zdsp_backend_free_fn release, void* user);
void zdsp_malloc_reset_default_backend(void);

#ifdef __cplusplus
}
#endif

#endif
