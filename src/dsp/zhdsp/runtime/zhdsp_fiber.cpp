// The fiber's C interface over Boost.Context's fcontext: make_fcontext lays a new context out on the
// fiber's stack, jump_fcontext switches to a context and hands back the one it came from.
#include "zhdsp_fiber.h"

#include <boost/context/detail/fcontext.hpp>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

namespace fcontext = boost::context::detail;

namespace {

// The pattern that fills the guard at the bottom of the stack.
constexpr unsigned char kGuardByte = 0xA5;

// Where every fiber begins: the jump that entered it carries the resumer's context and the fiber.
void trampoline(fcontext::transfer_t from) {
  zhdsp_fiber* fiber = static_cast<zhdsp_fiber*>(from.data);
  fiber->caller = from.fctx;
  fiber->entry(fiber->arg);
  std::abort();  // an entry never returns: there is nothing to return to
}

// Control has just come into the fiber: the sanitizers learn that the switch is done, and the fiber
// computes as the thread that resumed it would (the switch keeps each side's own control state).
void arrived(zhdsp_fiber* fiber) {
#if defined(ZHDSP_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fiber->fake_stack, &fiber->caller_bottom, &fiber->caller_size);
#endif
  fesetenv(&fiber->fp_environment);
}

}  // namespace

extern "C" {

int zhdsp_fiber_supported(void) { return 1; }

void zhdsp_fiber_start(zhdsp_fiber* fiber, char* stack, size_t stack_size, void (*entry)(void*), void* arg) {
  void* tsan_fiber = fiber->tsan_fiber;
  std::memset(fiber, 0, sizeof(*fiber));
  fiber->stack = stack;
  fiber->stack_size = stack_size;
  fiber->entry = entry;
  fiber->arg = arg;
#if defined(ZHDSP_FIBER_ASAN)
  // Frames of an abandoned run may have left their red zones poisoned.
  __asan_unpoison_memory_region(stack, stack_size);
#endif
  std::memset(stack, kGuardByte, ZHDSP_FIBER_GUARD);
  // The stack grows down from its top; make_fcontext aligns it.
  fiber->context = fcontext::make_fcontext(stack + stack_size, stack_size, trampoline);
#if defined(ZHDSP_FIBER_TSAN)
  if (tsan_fiber == nullptr) tsan_fiber = __tsan_create_fiber(0);
  fiber->tsan_fiber = tsan_fiber;
#else
  (void)tsan_fiber;
#endif
}

void zhdsp_fiber_resume(zhdsp_fiber* fiber) {
  fiber->running = 1;
  fegetenv(&fiber->fp_environment);
#if defined(ZHDSP_FIBER_TSAN)
  fiber->tsan_caller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(fiber->tsan_fiber, 0);
#endif
#if defined(ZHDSP_FIBER_ASAN)
  __sanitizer_start_switch_fiber(&fiber->caller_fake_stack, fiber->stack, fiber->stack_size);
#endif
  fiber->context = fcontext::jump_fcontext(fiber->context, fiber).fctx;
#if defined(ZHDSP_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fiber->caller_fake_stack, nullptr, nullptr);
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
  fiber->caller = fcontext::jump_fcontext(fiber->caller, nullptr).fctx;
  arrived(fiber);
}

void zhdsp_fiber_arrived(zhdsp_fiber* fiber) { arrived(fiber); }

void zhdsp_fiber_forget(zhdsp_fiber* fiber) {
#if defined(ZHDSP_FIBER_TSAN)
  if (fiber->tsan_fiber != nullptr) __tsan_destroy_fiber(fiber->tsan_fiber);
#endif
  fiber->tsan_fiber = nullptr;
}

#if !defined(__x86_64__)
uint64_t zhdsp_fiber_ticks(void) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}
#endif

int zhdsp_fiber_stack_intact(const zhdsp_fiber* fiber) {
  if (fiber->stack == nullptr) return 1;
  for (size_t i = 0; i < ZHDSP_FIBER_GUARD; ++i) {
    if (static_cast<unsigned char>(fiber->stack[i]) != kGuardByte) return 0;
  }
  return 1;
}

}  // extern "C"
