#ifndef ZHDSP_LIB_H
#define ZHDSP_LIB_H

#include <stdint.h>

#include "zhdsp/zhdsp_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZHDSP_LIB_MAX_CACHE_BANK 7u
#define ZHDSP_LIB_MAX_CACHE_BYTES 10000000u

/* Library settings given to zhdsp_lib_init. */
typedef struct zhdsp_lib_config {
  uint32_t cache_bank;  /* allocator bank of the filter caches' data, 0..7 */
  uint64_t cache_bytes; /* budget of the filter caches, 0..10,000,000; 0 = no caches */
} zhdsp_lib_config;

/* Once per process. Null selects the defaults {2, 0}. 1 when already initialised, 3 for a
 * config out of range (the library stays uninitialised and may be initialised again). */
int zhdsp_lib_init(const zhdsp_lib_config* config);
/* 0, or 8 when the library is not initialised. Existing instances are not touched. */
int zhdsp_lib_terminate(void);
/* A process-wide record reset to the defaults on every call: copy it at once. */
zhdsp_lib_config* zhdsp_lib_get_default_config(void);
/* The library's copy of its config; null before zhdsp_lib_init. */
const zhdsp_lib_config* zhdsp_lib_get_current_config(void);

/* Receives every message of the DSP libraries; the source position is not passed on (null, 0). */
typedef void (*zhdsp_log_callback)(const char* file, int line, const char* message, int level, void* user);

/* Opens the DSP log to every level and forwards its messages to callback (null drops them). */
int zhdsp_set_log_callback(zhdsp_log_callback callback, void* user);

#ifdef __cplusplus
}
#endif

#endif
