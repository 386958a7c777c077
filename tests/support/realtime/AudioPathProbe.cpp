/*
 * Finds out whether a piece of code makes system calls or takes locks. The body runs in a forked
 * child under a filter that turns nearly every system call into a signal, whose handler notes the
 * number; the parent reads the results from a shared mapping once the child has ended. Lock calls
 * are counted by forwards that stand in for the C library's functions, and only on threads that
 * are armed. LockCounter uses the same counts without a child.
 */
#include "support/AudioPathProbe.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZHP_PROBE_SANITIZED 1
#else
#define ZHP_PROBE_SANITIZED 0
#include <dlfcn.h>
#endif

namespace {
std::atomic<std::size_t> g_locks{0};
std::atomic<std::size_t> g_tryLocks{0};  // the part of g_locks that cannot block
thread_local int t_armed = 0;

inline void note_lock(bool tries) {
  if (t_armed > 0) {
    g_locks.fetch_add(1, std::memory_order_relaxed);
    if (tries) g_tryLocks.fetch_add(1, std::memory_order_relaxed);
  }
}
}  // namespace

#if !ZHP_PROBE_SANITIZED

namespace {
// The C library's own entry point, looked up once; the lookup takes no lock of the public kind.
template <typename F>
F real(std::atomic<void*>& slot, const char* name) {
  // RTLD_NEXT skips the forward itself, which would otherwise call itself without end. Threads
  // that race here store the same address.
  void* f = slot.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = dlsym(RTLD_NEXT, name);
    slot.store(f, std::memory_order_release);
  }
  return reinterpret_cast<F>(f);
}
}  // namespace

// The count comes before the call, so an attempt that fails or times out counts too.
#define ZHP_PROBE_FORWARD(ret, name, params, args, tries) \
  extern "C" ret name params {                            \
    static std::atomic<void*> slot{nullptr};              \
    note_lock(tries);                                     \
    return real<ret(*) params>(slot, #name) args;         \
  }

ZHP_PROBE_FORWARD(int, pthread_mutex_lock, (pthread_mutex_t * m), (m), false)
ZHP_PROBE_FORWARD(int, pthread_mutex_trylock, (pthread_mutex_t * m), (m), true)
ZHP_PROBE_FORWARD(int, pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec* t), (m, t), false)
ZHP_PROBE_FORWARD(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l), false)
ZHP_PROBE_FORWARD(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l), false)
ZHP_PROBE_FORWARD(int, pthread_rwlock_tryrdlock, (pthread_rwlock_t * l), (l), true)
ZHP_PROBE_FORWARD(int, pthread_rwlock_trywrlock, (pthread_rwlock_t * l), (l), true)
ZHP_PROBE_FORWARD(int, pthread_spin_lock, (pthread_spinlock_t * l), (l), false)
ZHP_PROBE_FORWARD(int, pthread_spin_trylock, (pthread_spinlock_t * l), (l), true)
ZHP_PROBE_FORWARD(int, sem_wait, (sem_t * s), (s), false)
ZHP_PROBE_FORWARD(int, sem_trywait, (sem_t * s), (s), true)
ZHP_PROBE_FORWARD(int, sem_timedwait, (sem_t * s, const struct timespec* t), (s, t), false)

#endif

namespace testsupport {

// Without the forwards the counts stay at zero, so a zero proves nothing in a sanitized build.
bool lockCountingAvailable() { return !ZHP_PROBE_SANITIZED; }

LockCounter::LockCounter() : m_armed(true), m_start(g_locks.load()), m_seen(0) { ++t_armed; }

LockCounter::~LockCounter() { stop(); }

// Must run on the thread that armed, as t_armed is per thread. The total is shared, so locks taken
// by other armed threads meanwhile are included.
std::size_t LockCounter::stop() {
  if (m_armed) {
    m_armed = false;
    m_seen = g_locks.load() - m_start;
    --t_armed;
  }
  return m_seen;
}

namespace {

// Shared between the child and the parent.
struct Shared {
  int installed;
  int finished;
  int calls;
  int numbers[8];
  std::size_t locks;
  std::size_t tryLocks;
  int result;
};

// Set in the child before the handler is installed, as the handler has no other way to reach the
// mapping.
Shared* g_shared = nullptr;
volatile sig_atomic_t g_trapping = 0;

void on_sigsys(int, siginfo_t* info, void*) {
  // Outside the armed span a call is still trapped and not carried out, only left unrecorded.
  if (!g_trapping) return;
  // Ten calls give a count of 10 but only the first eight numbers.
  int n = g_shared->calls++;
  if (n < 8) g_shared->numbers[n] = info->si_syscall;
}

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;
#endif

// Every system call of this thread but exit and the return from the trap handler is trapped.
bool install_trap() {
  // Call numbers differ between architectures, so that is checked first. Jump offsets count from
  // the next instruction: the rt_sigreturn test at index 4 with offset 3 lands on 5 + 3 = 8, the
  // ALLOW. An instruction added in between shifts these offsets.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The kernel demands this before an unprivileged process may install a filter.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

class ChildProbe : public AudioPathProbe {
 public:
  void arm() override {
    g_trapping = 1;
    ++t_armed;
  }
  void disarm() override {
    g_trapping = 0;
    --t_armed;
  }
};

}  // namespace

AudioPathReport traceAudioPath(const std::function<int(AudioPathProbe&)>& body) {
  AudioPathReport report;
  if (ZHP_PROBE_SANITIZED) {
    report.reason = "the sanitizers' run-time makes system calls of its own";
    return report;
  }
  if (kArch == 0) {
    report.reason = "no system-call filter for this architecture";
    return report;
  }
  // The child's writes to a private mapping would not reach the parent. Storing results in memory
  // also needs no system call, so it works under the filter.
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    report.reason = "no shared memory";
    return report;
  }
  Shared* shared = static_cast<Shared*>(memory);
  std::memset(shared, 0, sizeof *shared);
  pid_t child = fork();
  if (child == 0) {
    g_shared = shared;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_sigsys;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // The handler goes in first: once the filter stands, sigaction would itself be trapped, and
    // SIGSYS without a handler ends the process.
    if (sigaction(SIGSYS, &action, nullptr) != 0 || !install_trap()) _exit(0);
    shared->installed = 1;
    ChildProbe probe;
    // fork copied the parent's totals, so only the difference belongs to the body.
    const std::size_t locksBefore = g_locks.load();
    const std::size_t tryLocksBefore = g_tryLocks.load();
    shared->result = body(probe);
    shared->locks = g_locks.load() - locksBefore;
    shared->tryLocks = g_tryLocks.load() - tryLocksBefore;
    // Written last, so a body that dies midway leaves it at zero.
    shared->finished = 1;
    _exit(0);
  }
  if (child < 0) {
    munmap(memory, sizeof(Shared));
    report.reason = "fork failed";
    return report;
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    report.reason = "lost the child";
  } else if (!shared->installed) {
    report.reason = "the kernel refused the system-call filter";
  } else {
    // Set even when the body died: it says that the filter stood, while finished says that the
    // body came to its end.
    report.available = true;
    report.finished = shared->finished != 0 && WIFEXITED(status);
    report.systemCalls = shared->calls;
    for (int i = 0; i < shared->calls && i < 8; ++i) {
      report.callNumbers += (i > 0 ? " " : "") + std::to_string(shared->numbers[i]);
    }
    report.locks = shared->locks;
    report.tryLocks = shared->tryLocks;
    report.result = shared->result;
  }
  munmap(memory, sizeof(Shared));
  return report;
}

}  // namespace testsupport
