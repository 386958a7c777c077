#ifndef ZDSP_SETUP_MEMORY_H
#define ZDSP_SETUP_MEMORY_H

#include <stdbool.h>
#include <stddef.h>

#include "zdsp/zdsp_allocator.h"

/* The set-up tools (filter design, impulse-response tools) compute with the memory they request
 * at once. A block in the safe space means a measuring pass or a failed request: either way it is
 * not memory to compute in, and the safe space is smaller than most of their work areas. */
static inline bool zdsp_setup_block_usable(const zdsp_allocator* allocator, const void* block) {
  return zdsp_allocator_good(allocator) && block != NULL && !zdsp_in_safe_space(block);
}

#endif
