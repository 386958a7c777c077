/*
 * Keeps one process-wide configuration and passes log messages on to a host callback.
 * Initialisation stores a checked configuration and sets a flag; the flag gates termination and
 * reading the current configuration. Setting the log callback does not consult it.
 */
#include "zhdsp/zhdsp_lib.h"

#include <stddef.h>

#include "zdsp/zdsp_log.h"
#include "zdsp/zdsp_vector.h"
#include "zhdsp_runtime.h"

/* The library state is a plain process-wide record: initialisation, termination and the log
 * callback are set-up calls that must not race with each other or with instance creation. */
static zhdsp_lib_config g_config;
static zhdsp_lib_config g_default_config;
static int g_initialised = 0;
static zhdsp_log_callback g_log_callback = NULL;

static void set_defaults(zhdsp_lib_config* config) {
  config->cache_bank = 2;
  config->cache_bytes = 0;
}

int zhdsp_lib_init(const zhdsp_lib_config* config) {
  if (g_initialised) return ZHDSP_ERR_GENERAL;
  if (zdsp_init() != 0) return ZHDSP_ERR_GENERAL;
  zhdsp_lib_config chosen;
  if (config == NULL) {
    set_defaults(&chosen);
  } else {
    /* Both limits are inclusive. A rejected configuration leaves g_config and the flag untouched,
       so init can be called again. */
    if (config->cache_bank > ZHDSP_LIB_MAX_CACHE_BANK || config->cache_bytes > ZHDSP_LIB_MAX_CACHE_BYTES) {
      return ZHDSP_ERR_ARG;
    }
    chosen = *config;
  }
  g_config = chosen;
  g_initialised = 1;
  return ZHDSP_OK;
}

int zhdsp_lib_terminate(void) {
  if (!g_initialised) return ZHDSP_ERR_NOT_INITIALISED;
  g_initialised = 0;
  return ZHDSP_OK;
}

/* Each call rewrites the same static record, so edits made through an earlier pointer are lost. */
zhdsp_lib_config* zhdsp_lib_get_default_config(void) {
  set_defaults(&g_default_config);
  return &g_default_config;
}

const zhdsp_lib_config* zhdsp_lib_get_current_config(void) { return g_initialised ? &g_config : NULL; }

int zhdsp_lib_is_initialised(void) { return g_initialised; }

static void forward(void* user, int level, int line, const char* file, const char* message) {
  (void)line;
  (void)file;
  zhdsp_log_callback callback = g_log_callback;
  if (callback != NULL) callback(NULL, 0, message, level, user);
}

/* With a NULL callback, forward stays registered and drops each message. */
int zhdsp_set_log_callback(zhdsp_log_callback callback, void* user) {
  zdsp_log_set_level(ZDSP_LOG_TRACE);
  g_log_callback = callback;
  zdsp_log_set_callback(forward, user);
  return ZHDSP_OK;
}
