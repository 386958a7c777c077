// Evidence that the audio path takes no lock and makes no system call.
//
// Locks: the test programs that link it interpose the lock and semaphore entry points of the C
// library (mutexes, read-write and spin locks, semaphores, also the try variants) and count the
// calls made by a thread while it is armed, contended or not. Plain builds only: the sanitizers
// intercept the same functions.
//
// System calls: traceAudioPath runs a body in a forked child in which a seccomp filter traps every
// system call but exit; the calls attempted while the probe is armed are reported (not executed).
// A sleep, a wait on a futex, a read or write, a memory mapping: anything that can block.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace testsupport {

// Whether lock calls are counted in this build.
bool lockCountingAvailable();

// Counts the lock calls of the constructing thread until stop().
class LockCounter {
 public:
  LockCounter();
  ~LockCounter();
  LockCounter(const LockCounter&) = delete;
  LockCounter& operator=(const LockCounter&) = delete;
  std::size_t stop();

 private:
  bool m_armed;
  std::size_t m_start;
  std::size_t m_seen;
};

// Arms and disarms the trap around the calls under test, from the thread that runs the body.
class AudioPathProbe {
 public:
  virtual ~AudioPathProbe() = default;
  virtual void arm() = 0;
  virtual void disarm() = 0;
};

struct AudioPathReport {
  bool available = false;  // false: see `reason` (a sanitizer build, or the kernel refused the filter)
  std::string reason;
  int systemCalls = 0;       // system calls attempted while armed
  std::string callNumbers;   // the first of them, by number
  std::size_t locks = 0;     // lock calls while armed (0 where lock counting is not available)
  std::size_t tryLocks = 0;  // the try variants among `locks`: they return at once, taken or not
  bool finished = false;     // the body ran to its end
  int result = 0;            // what the body returned
};

// Runs `body` in a child process under the system-call trap; the child's memory is a copy of the
// caller's, so what the body processes must exist before the call.
AudioPathReport traceAudioPath(const std::function<int(AudioPathProbe&)>& body);

}  // namespace testsupport
