/* Helpers shared by the runtime's sources; not part of the public interface. */
#ifndef ZHDSP_INTERNAL_H
#define ZHDSP_INTERNAL_H

#include <stdint.h>

#include "zdsp/zdsp_log.h"

typedef struct zhdsp zhdsp;
typedef struct zhdsp_stimuli_processor zhdsp_stimuli_processor;
typedef struct zdsp_xfade_processor zdsp_xfade_processor;

/* Members of an instance that its stages reach. */
zhdsp_stimuli_processor* zhdsp_get_stimuli(zhdsp* instance);
zdsp_xfade_processor* zhdsp_get_inner_xfade(zhdsp* instance);

/* 1 once zhdsp_lib_init succeeded and until zhdsp_lib_terminate. */
int zhdsp_lib_is_initialised(void);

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
