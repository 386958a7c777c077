#include "zhdsp_fiber.h"

#include <string.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZHDSP_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define ZHDSP_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(ZHDSP_FIBER_ASAN)
#define ZHDSP_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(ZHDSP_FIBER_TSAN)
#define ZHDSP_FIBER_TSAN 1
#endif
#if defined(ZHDSP_FIBER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(ZHDSP_FIBER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

/* The pattern that fills the guard at the bottom of the stack. */
static const unsigned char kGuardByte = 0xA5;

#if defined(__x86_64__) && defined(__linux__)

/* zhdsp_fiber_switch(void** save, void* to): pushes the callee-saved registers, stores the stack
 * pointer in *save, takes `to` as the stack pointer and pops the registers saved there. A new
 * fiber's stack is laid out so that the pops find its entry in r12/r13 and `ret` lands in the
 * trampoline, which calls entry(arg) on an aligned stack. */
void zhdsp_fiber_switch(void** save, void* to);
void zhdsp_fiber_trampoline(void);
__asm__(
    ".text\n"
    ".p2align 4\n"
    ".globl zhdsp_fiber_switch\n"
    ".hidden zhdsp_fiber_switch\n"
    ".type zhdsp_fiber_switch,@function\n"
    "zhdsp_fiber_switch:\n"
    "  pushq %rbp\n"
    "  pushq %rbx\n"
    "  pushq %r12\n"
    "  pushq %r13\n"
    "  pushq %r14\n"
    "  pushq %r15\n"
    "  movq %rsp, (%rdi)\n"
    "  movq %rsi, %rsp\n"
    "  popq %r15\n"
    "  popq %r14\n"
    "  popq %r13\n"
    "  popq %r12\n"
    "  popq %rbx\n"
    "  popq %rbp\n"
    "  ret\n"
    ".size zhdsp_fiber_switch, .-zhdsp_fiber_switch\n"
    ".p2align 4\n"
    ".globl zhdsp_fiber_trampoline\n"
    ".hidden zhdsp_fiber_trampoline\n"
    ".type zhdsp_fiber_trampoline,@function\n"
    "zhdsp_fiber_trampoline:\n"
    "  movq %r12, %rdi\n"
    "  callq *%r13\n"
    "  ud2\n"
    ".size zhdsp_fiber_trampoline, .-zhdsp_fiber_trampoline\n");

int zhdsp_fiber_supported(void) { return 1; }

void zhdsp_fiber_start(zhdsp_fiber* fiber, char* stack, size_t stack_size, void (*entry)(void*), void* arg) {
  void* tsan_fiber = fiber->tsan_fiber;
  memset(fiber, 0, sizeof(*fiber));
  fiber->stack = stack;
  fiber->stack_size = stack_size;
  fiber->entry = entry;
  fiber->arg = arg;
#if defined(ZHDSP_FIBER_ASAN)
  /* Frames of an abandoned run may have left their red zones poisoned. */
  __asan_unpoison_memory_region(stack, stack_size);
#endif
  memset(stack, kGuardByte, ZHDSP_FIBER_GUARD);
  /* Seven words below a 16-byte aligned top: r15 r14 r13 r12 rbx rbp and the return address. After
   * the pops and the return the stack pointer is the aligned top minus 16, as a call wants it. */
  uintptr_t top = ((uintptr_t)(stack + stack_size)) & ~(uintptr_t)15;
  uint64_t* sp = (uint64_t*)(top - 72);
  sp[0] = 0;                          /* r15 */
  sp[1] = 0;                          /* r14 */
  sp[2] = (uint64_t)(uintptr_t)entry; /* r13 */
  sp[3] = (uint64_t)(uintptr_t)arg;   /* r12 */
  sp[4] = 0;                          /* rbx */
  sp[5] = 0;                          /* rbp: ends frame-pointer walks */
  sp[6] = (uint64_t)(uintptr_t)&zhdsp_fiber_trampoline;
  fiber->sp = sp;
#if defined(ZHDSP_FIBER_TSAN)
  if (tsan_fiber == NULL) tsan_fiber = __tsan_create_fiber(0);
  fiber->tsan_fiber = tsan_fiber;
#else
  (void)tsan_fiber;
#endif
}

void zhdsp_fiber_resume(zhdsp_fiber* fiber) {
  fiber->running = 1;
#if defined(ZHDSP_FIBER_TSAN)
  fiber->tsan_caller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(fiber->tsan_fiber, 0);
#endif
#if defined(ZHDSP_FIBER_ASAN)
  __sanitizer_start_switch_fiber(&fiber->caller_fake_stack, fiber->stack, fiber->stack_size);
#endif
  zhdsp_fiber_switch(&fiber->caller_sp, fiber->sp);
#if defined(ZHDSP_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fiber->caller_fake_stack, NULL, NULL);
#endif
}

/* The first thing a fiber's entry calls: the sanitizers learn that the switch into it is done. */
static void arrived(zhdsp_fiber* fiber) {
#if defined(ZHDSP_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fiber->fake_stack, &fiber->caller_bottom, &fiber->caller_size);
#else
  (void)fiber;
#endif
}

void zhdsp_fiber_yield(zhdsp_fiber* fiber) {
  fiber->running = 0;
#if defined(ZHDSP_FIBER_TSAN)
  __tsan_switch_to_fiber(fiber->tsan_caller, 0);
#endif
#if defined(ZHDSP_FIBER_ASAN)
  __sanitizer_start_switch_fiber(&fiber->fake_stack, fiber->caller_bottom, fiber->caller_size);
#endif
  zhdsp_fiber_switch(&fiber->sp, fiber->caller_sp);
  arrived(fiber);
}

void zhdsp_fiber_arrived(zhdsp_fiber* fiber) { arrived(fiber); }

void zhdsp_fiber_forget(zhdsp_fiber* fiber) {
#if defined(ZHDSP_FIBER_TSAN)
  if (fiber->tsan_fiber != NULL) __tsan_destroy_fiber(fiber->tsan_fiber);
#endif
  fiber->tsan_fiber = NULL;
}

#else

int zhdsp_fiber_supported(void) { return 0; }
void zhdsp_fiber_start(zhdsp_fiber* fiber, char* stack, size_t stack_size, void (*entry)(void*), void* arg) {
  memset(fiber, 0, sizeof(*fiber));
  fiber->stack = stack;
  fiber->stack_size = stack_size;
  fiber->entry = entry;
  fiber->arg = arg;
}
void zhdsp_fiber_resume(zhdsp_fiber* fiber) { (void)fiber; }
void zhdsp_fiber_yield(zhdsp_fiber* fiber) { (void)fiber; }
void zhdsp_fiber_arrived(zhdsp_fiber* fiber) { (void)fiber; }
void zhdsp_fiber_forget(zhdsp_fiber* fiber) { (void)fiber; }

#endif

int zhdsp_fiber_stack_intact(const zhdsp_fiber* fiber) {
  if (fiber->stack == NULL) return 1;
  for (size_t i = 0; i < ZHDSP_FIBER_GUARD; ++i) {
    if ((unsigned char)fiber->stack[i] != kGuardByte) return 0;
  }
  return 1;
}
