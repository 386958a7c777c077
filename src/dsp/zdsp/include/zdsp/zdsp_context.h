#ifndef ZDSP_CONTEXT_H
#define ZDSP_CONTEXT_H

#include <setjmp.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The escape target of one process call: the platform's jump buffer, and an optional hook that
 * every processor and filter call made with the context runs first (a runtime that spreads a
 * block's work over several host callbacks suspends the block there).
 *
 *   zdsp_context ctx;
 *   int status = ZDSP_CONTEXT_SETJMP(&ctx);   // 0 first, the escape code after an escape
 *   if (status != 0) return status;
 *   processor->ops->process(processor, &ctx, ...);
 *
 * Code between the setjmp and the escape must not own objects with non-trivial destructors.
 *
 * Control changes (switch requests, stage enables) carry a stamp of the control clock. A context
 * with a horizon sees only the changes stamped before it: a block spread over several host
 * callbacks then takes what was asked before it started, wherever its work happens to stand when
 * a change arrives, so its samples do not depend on how the callbacks were timed.
 */
typedef struct zdsp_context {
  jmp_buf buf;
  void (*yield)(struct zdsp_context* context); /* null unless set after the setjmp */
  uint64_t horizon;                            /* 0: every control change is seen; else those stamped below it */
} zdsp_context;

/* Present in the first 8 bytes while no jump target has been established. */
#define ZDSP_CONTEXT_NO_TARGET 0x6f39ad8679a152ebULL

/* Runs the context's hook, if it has one: processors call it where a long piece of work may be
 * suspended (every processor and filter call does at its start). */
static inline void zdsp_context_yield(zdsp_context* context) {
  if (context != 0 && context->yield != 0) context->yield(context);
}

/* A new stamp for a control change, from any thread: later changes get larger stamps. */
uint64_t zdsp_control_stamp(void);

/* A horizon that takes in every change stamped so far and none stamped later. */
uint64_t zdsp_control_horizon(void);

/* Whether a process call with the context takes a change with this stamp (0: made from the audio
 * thread inside the block itself, always seen). */
static inline int zdsp_context_sees(const zdsp_context* context, uint64_t stamp) {
  return context == 0 || context->horizon == 0 || stamp < context->horizon;
}

/* Clears the buffer and marks it as having no target; returns the context. */
zdsp_context* zdsp_context_init(zdsp_context* context);

/* Establishes the escape target in the calling function (setjmp must run in that frame). */
#define ZDSP_CONTEXT_SETJMP(context) setjmp(zdsp_context_init(context)->buf)

/* Escapes to the context's target with status; returns at once when no target exists.
 * The formatted text becomes the process-wide first-error text unless one is stored. */
void zdsp_context_longjmp_fmt(zdsp_context* context, int status, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* The text after the last '/' or '\' of path; a path with neither is returned whole. */
const char* zdsp_context_strip_path_to_filename_only(const char* path);

/* Escape naming this source file and line, the form processors use for misuse. */
#define ZDSP_ESCAPE(context, status) \
  zdsp_context_longjmp_fmt((context), (status), "%s:%d", zdsp_context_strip_path_to_filename_only(__FILE__), __LINE__)

#ifdef __cplusplus
}
#endif

#endif
