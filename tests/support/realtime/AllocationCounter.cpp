/*
 * Counts heap allocations for tests, across the process or on one thread. The allocation functions
 * are replaced by forwards to the C library's own, or hooked under a sanitizer, and each call goes
 * through one routine that raises the totals while a counter is armed. A counter notes the total
 * when it arms and reports the difference when it stops, so several may overlap. Releases are not
 * counted.
 */
#include "support/AllocationCounter.h"

#include <atomic>
#include <cstdlib>

namespace {
// How many counters are armed, not a flag, so that one stopping leaves an overlapping one
// counting.
std::atomic<int> g_armed{0};
std::atomic<std::size_t> g_count{0};

// Initial-exec TLS: reading it inside the allocator never allocates.
__attribute__((tls_model("initial-exec"))) thread_local int t_armed = 0;
__attribute__((tls_model("initial-exec"))) thread_local std::size_t t_count = 0;

inline void note() {
  if (g_armed.load(std::memory_order_relaxed) > 0) g_count.fetch_add(1, std::memory_order_relaxed);
  if (t_armed > 0) ++t_count;
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Declared here: the sanitizer interface headers are not always installed.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void on_malloc(const volatile void*, std::size_t) { note(); }
void on_free(const volatile void*) {}
const int g_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace

#else

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
  note();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note();
  return __libc_calloc(count, size);
}
// One call counts once, whether it grows, shrinks or moves the block.
void* realloc(void* p, std::size_t size) {
  note();
  return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  note();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  note();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  note();
  void* p = __libc_memalign(alignment, size);
  // The error goes back as the return value, and *out keeps what it held.
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

#endif

namespace testsupport {

AllocationCounter::AllocationCounter() : m_armed(true), m_start(g_count.load()), m_seen(0) { g_armed.fetch_add(1); }

AllocationCounter::~AllocationCounter() { stop(); }

// The first call measures and disarms; later ones, the destructor's included, return the stored
// figure.
std::size_t AllocationCounter::stop() {
  if (m_armed) {
    m_armed = false;
    m_seen = g_count.load() - m_start;
    g_armed.fetch_sub(1);
  }
  return m_seen;
}

}  // namespace testsupport

testsupport::ThreadAllocationCounter::ThreadAllocationCounter() : m_armed(true), m_start(t_count), m_seen(0) {
  ++t_armed;
}

testsupport::ThreadAllocationCounter::~ThreadAllocationCounter() { stop(); }

// Must run on the thread that built the counter, as t_armed and t_count are per thread.
std::size_t testsupport::ThreadAllocationCounter::stop() {
  if (m_armed) {
    m_armed = false;
    --t_armed;
    m_seen = t_count - m_start;
  }
  return m_seen;
}
