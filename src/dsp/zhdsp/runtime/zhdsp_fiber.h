/* A cooperative fiber: a function that runs on a stack of its own and hands control back to
 * whoever resumed it, to be resumed later from the point where it stopped, possibly from another
 * thread. The switch is Boost.Context's: it saves and restores only the callee-saved registers,
 * with no system call, no allocation and no lock, so the audio thread can use it. Each time control
 * enters the fiber it takes the floating-point control state (rounding, flush-to-zero) of the
 * thread that resumed it, as a plain call would. */
#ifndef ZHDSP_FIBER_H
#define ZHDSP_FIBER_H

#include <fenv.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zhdsp_fiber {
  void* context; /* the fiber's suspended context (Boost.Context) while it does not run */
  void* caller;  /* the resumer's, while the fiber runs */
  char* stack;
  size_t stack_size;
  void (*entry)(void* arg); /* never returns */
  void* arg;
  int running; /* 1 between a resume and the yield that ends it */
  /* The resumer's floating-point environment, set inside the fiber when control arrives. */
  fenv_t fp_environment;
  /* Sanitizer bookkeeping of the two stacks (unused in a plain build). */
  void* fake_stack;
  void* caller_fake_stack;
  const void* caller_bottom;
  size_t caller_size;
  void* tsan_fiber;
  void* tsan_caller;
} zhdsp_fiber;

/* Bytes of stack a fiber of the runtime gets; the bottom ZHDSP_FIBER_GUARD of them hold a pattern
 * that zhdsp_fiber_stack_intact checks. */
#define ZHDSP_FIBER_STACK_SIZE (512u * 1024u)
#define ZHDSP_FIBER_GUARD 4096u

/* 1 wherever the library builds: the context switch comes with Boost.Context. */
int zhdsp_fiber_supported(void);

/* Sets the fiber up to run entry(arg) from its first resume, on `stack` (stack_size bytes, any
 * alignment). Whatever the fiber was doing is forgotten. Not on a running fiber. */
void zhdsp_fiber_start(zhdsp_fiber* fiber, char* stack, size_t stack_size, void (*entry)(void*), void* arg);

/* Runs the fiber until it yields. Not from inside the fiber itself. */
void zhdsp_fiber_resume(zhdsp_fiber* fiber);

/* The first call of a fiber's entry (the sanitizers learn there that the switch into it is done). */
void zhdsp_fiber_arrived(zhdsp_fiber* fiber);

/* From inside the fiber: back to the resumer; returns at the next resume. */
void zhdsp_fiber_yield(zhdsp_fiber* fiber);

/* Whether the guard pattern at the bottom of the stack is untouched (the fiber never came near
 * the end of its stack). */
int zhdsp_fiber_stack_intact(const zhdsp_fiber* fiber);

/* A cheap clock for sharing out a fiber's time: the time-stamp counter on x86-64, the monotonic
 * clock in nanoseconds elsewhere (read without a system call). */
#if defined(__x86_64__)
static inline uint64_t zhdsp_fiber_ticks(void) { return __builtin_ia32_rdtsc(); }
#else
uint64_t zhdsp_fiber_ticks(void);
#endif

/* Releases what a sanitizer keeps for the fiber; the fiber is not used again. */
void zhdsp_fiber_forget(zhdsp_fiber* fiber);

#ifdef __cplusplus
}
#endif

#endif
