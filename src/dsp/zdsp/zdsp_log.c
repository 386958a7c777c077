/*
 * Formats messages and passes them to one process-wide callback, dropping those below the current
 * level. Nothing is delivered until a callback is set.
 */
#include "zdsp/zdsp_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static int g_level = ZDSP_LOG_ERROR;
static zdsp_log_callback g_callback = NULL;
static void* g_user = NULL;

/* Indexed by level, so the order must follow the level values. */
static const char* const level_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

void zdsp_log_set_callback(zdsp_log_callback callback, void* user) {
  g_callback = callback;
  g_user = user;
}

void zdsp_log_set_level(int level) { g_level = level; }

int zdsp_log_get_level(void) { return g_level; }

/* The match is exact and case-sensitive: "warn" returns 1 and leaves the level unchanged. */
int zdsp_log_set_level_from_string(const char* text) {
  if (text == NULL) return 1;
  for (int i = 0; i <= ZDSP_LOG_ERROR; ++i) {
    if (strcmp(text, level_names[i]) == 0) {
      g_level = i;
      return 0;
    }
  }
  return 1;
}

const char* zdsp_log_level_to_string(int level) {
  if (level < 0 || level > ZDSP_LOG_ERROR) return "Unknown";
  return level_names[level];
}

void zdsp_log(int level, int line, const char* file, const char* format, ...) {
  if (level < g_level || g_callback == NULL) return;
  /* Holds 256 characters and the terminator; longer text is cut. The buffer ends with this call,
     so a callback must copy what it keeps. */
  char message[257];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  g_callback(g_user, level, line, file, message);
}
