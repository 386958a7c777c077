#ifndef ZDSP_INTERNAL_H
#define ZDSP_INTERNAL_H

#include <stdarg.h>
#include <stdint.h>

/* Process-wide first-error text: stores the formatted text unless one is already kept. */
void zdsp_first_error_store_v(const char* format, va_list args);

static inline int zdsp_is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

static inline int zdsp_min_int(int a, int b) { return a < b ? a : b; }
static inline int zdsp_max_int(int a, int b) { return a > b ? a : b; }

/* Coefficient records keep their taps last-first. */
static inline void zdsp_store_reversed(float* dst, const float* taps, int n) {
  for (int i = 0; i < n; ++i) dst[i] = taps[n - 1 - i];
}

static inline uint64_t zdsp_round_up(uint64_t value, uint64_t alignment) {
  return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

#endif
