/* What the runtime, its stages and its loaders all build on: the status codes, the log, and the
 * atomic words that control threads and the audio thread share. Nothing here reaches an instance;
 * not part of the public interface. */
#ifndef ZHDSP_COMMON_H
#define ZHDSP_COMMON_H

#include <stdint.h>

#include "zdsp/zdsp_log.h"
#include "zdsp/zdsp_status.h"
#include "zhdsp/zhdsp_filter_loader.h"
#include "zhdsp/zhdsp_status.h"

#define ZHDSP_LOG(level, ...) zdsp_log((level), __LINE__, __FILE__, __VA_ARGS__)

/* Atomic access to the words that control threads write and the audio thread reads. */
#define ZHDSP_LOAD(field) __atomic_load_n(&(field), __ATOMIC_ACQUIRE)
#define ZHDSP_STORE(field, value) __atomic_store_n(&(field), (value), __ATOMIC_RELEASE)

static inline uint32_t zhdsp_float_bits(float value) {
  union {
    float f;
    uint32_t u;
  } v;
  v.f = value;
  return v.u;
}

static inline float zhdsp_bits_float(uint32_t bits) {
  union {
    float f;
    uint32_t u;
  } v;
  v.u = bits;
  return v.f;
}

#endif
