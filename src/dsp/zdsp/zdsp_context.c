#include "zdsp/zdsp_context.h"

#include <stdarg.h>
#include <string.h>

#include "zdsp_internal.h"

/* One clock for the process: stamps of different instances are never compared, so sharing it
 * costs nothing but an atomic add per control change. */
static uint64_t control_clock;

uint64_t zdsp_control_stamp(void) { return __atomic_add_fetch(&control_clock, 1, __ATOMIC_ACQ_REL); }

uint64_t zdsp_control_horizon(void) { return __atomic_load_n(&control_clock, __ATOMIC_ACQUIRE) + 1; }

zdsp_context* zdsp_context_init(zdsp_context* context) {
  const uint64_t marker = ZDSP_CONTEXT_NO_TARGET;
  memset(context, 0, sizeof(*context));
  memcpy(context, &marker, sizeof(marker));
  return context;
}

void zdsp_context_longjmp_fmt(zdsp_context* context, int status, const char* format, ...) {
  uint64_t head;
  if (context == NULL) return;
  memcpy(&head, context, sizeof(head));
  if (head == ZDSP_CONTEXT_NO_TARGET) return;
  va_list args;
  va_start(args, format);
  zdsp_first_error_store_v(format, args);
  va_end(args);
  longjmp(context->buf, status);
}

const char* zdsp_context_strip_path_to_filename_only(const char* path) {
  const char* name = path;
  if (path == NULL) return path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}
