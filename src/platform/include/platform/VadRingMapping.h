#pragma once
// A process's mapping of the virtual device's ring (VadRing.h), made so that nothing done to the
// shared-memory object can crash the process that maps it.
//
// The object is a file: in the user's runtime folder, or in the shared-memory namespace (its name
// says which, see vadRingName). Pages of a shared mapping that lie beyond the
// end of the file (after a process truncated it) raise SIGBUS when touched, which would end the
// process: the PipeWire server itself when the virtual device runs as its module. So every ring
// mapping is registered with a SIGBUS handler of its own: a fault inside a ring maps anonymous pages
// over that whole ring in place (the faulting access then completes on zeros, which read as an
// inactive ring) and marks the ring lost; a fault anywhere else goes on to the handler that was
// there before, or ends the process as it would have. The audio threads touch the ring as plain
// memory and never make a system call for it. Off those threads, check() (called every tenth of a
// second or so) notices a shrink before any fault does, reports it, grows the object back to the
// ring's size (what it held is gone anyway) and maps the ring again; a process whose object was
// replaced under its name moves to the new one.
//
// The object belongs to the user who runs the audio server and the program: it is created 0600, an
// object of that user's found with wider permissions is narrowed to 0600, and an object of another
// user (made before ours to take its place) or anything that is not a regular file is refused.
//
// Header-only: the helper program, the server module (which links no library of ours) and the
// program each carry it.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/VadRing.h"

namespace platform {

// Permissions of a ring this process creates: its user only.
constexpr mode_t kVadRingMode = 0600;

namespace vadguard {

// The rings mapped in this process, as the SIGBUS handler sees them. A slot is filled and emptied
// under the mutex, off the audio threads; the handler only reads the addresses.
struct Slot {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::size_t> length{0};
  std::atomic<int> lost{0};
};

constexpr int kSlots = 32;

struct State {
  Slot slots[kSlots];
  std::mutex mutex;
  int registered = 0;
  bool installed = false;
  struct sigaction previous {};
};

inline State& state() {
  static State s;
  return s;
}

// Replaces the ring at `start` with private zero pages. Callable from the signal handler. Never
// inlined, here and in mapAgain: the thread sanitizer's suppressions of the in-place swap of the
// ring's pages name the two, and an optimised build would otherwise fold them into their callers.
__attribute__((noinline)) inline bool coverWithZeros(std::uintptr_t start, std::size_t length) {
  void* at = ::mmap(reinterpret_cast<void*>(start), length, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  return at != MAP_FAILED;
}

inline void onBusError(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  State& s = state();
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
  for (Slot& slot : s.slots) {
    const std::uintptr_t start = slot.start.load(std::memory_order_acquire);
    const std::size_t length = slot.length.load(std::memory_order_acquire);
    if (start == 0 || address < start || address - start >= length) continue;
    if (coverWithZeros(start, length)) {
      slot.lost.store(1, std::memory_order_release);
      errno = savedErrno;
      return;  // the access is made again, on the zero pages
    }
    break;
  }
  // Not a ring's fault (or it could not be covered): whatever handled SIGBUS before us.
  const struct sigaction& previous = s.previous;
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    errno = savedErrno;
    return;
  }
  if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    errno = savedErrno;
    return;
  }
  // The default: the process ends with SIGBUS, as it would have without this handler (the signal
  // is blocked until the handler returns).
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

// A slot for a ring mapped at `start`, the handler installed with the first; -1 when none is free.
inline int enroll(void* start, std::size_t length) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  int index = -1;
  for (int i = 0; i < kSlots && index < 0; ++i)
    if (s.slots[i].start.load(std::memory_order_relaxed) == 0) index = i;
  if (index < 0) return -1;
  if (!s.installed) {
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &s.previous) != 0) return -1;
    s.installed = true;
  }
  Slot& slot = s.slots[index];
  slot.lost.store(0, std::memory_order_relaxed);
  slot.length.store(length, std::memory_order_release);
  slot.start.store(reinterpret_cast<std::uintptr_t>(start), std::memory_order_release);
  ++s.registered;
  return index;
}

// Frees a slot; with the last one the earlier handler comes back (unless another took ours over
// since), so that nothing points into code a module unload removes.
inline void leave(int index) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (index < 0 || index >= kSlots || s.slots[index].start.load(std::memory_order_relaxed) == 0) return;
  s.slots[index].start.store(0, std::memory_order_release);
  s.slots[index].length.store(0, std::memory_order_release);
  if (--s.registered > 0 || !s.installed) return;
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
      current.sa_sigaction == onBusError) {
    ::sigaction(SIGBUS, &s.previous, nullptr);
    s.installed = false;
  }
}

// What an errno says, untranslated: no locale is read, so the watcher's thread never takes the C
// library's locale lock (with the address sanitizer's runtime loaded, a watcher that did left it
// held, and the exit handlers waited for it for ever).
inline std::string errorText(int error) {
  const char* text = ::strerrordesc_np(error);
  return text ? std::string(text) : "error " + std::to_string(error);
}

inline std::size_t mappedLength() {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t p = page > 0 ? std::size_t(page) : 4096;
  return (kVadRingBytes + p - 1) / p * p;
}

}  // namespace vadguard

class VadRingMapping {
 public:
  // The writer also locks the object against a second writer; the reader takes no lock.
  enum class Role { Reader, Writer };
  // Why open() failed: the object cannot be opened (or is not this user's, or not a regular file),
  // cannot be sized, cannot be mapped, or is held by another writer. (Missing and Same only come
  // from looking at the name again: nothing there, or the object this mapping has.)
  enum class Failure { None, Open, Size, Map, Locked, Missing, Same };

  VadRingMapping() = default;
  VadRingMapping(const VadRingMapping&) = delete;
  VadRingMapping& operator=(const VadRingMapping&) = delete;
  ~VadRingMapping() { close(); }

  // Opens the object `name` for reading and writing, creating it (0600, sized) when missing, and
  // maps the whole ring. An object of this user that is too short is grown to the ring's size (what
  // it held is lost anyway). False with the reason in `why`.
  bool open(const std::string& name, Role role, std::string* why, Failure* failure = nullptr) {
    close();
    Failure f = Failure::None;
    const int fd = openObject(name, role, true, nullptr, why, &f);
    if (fd < 0) {
      if (failure) *failure = f;
      return false;
    }
    const std::size_t length = vadguard::mappedLength();
    void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
      *why = "cannot map the ring " + name + ": " + vadguard::errorText(errno);
      ::close(fd);
      if (failure) *failure = Failure::Map;
      return false;
    }
    const int slot = vadguard::enroll(at, length);
    if (slot < 0) {
      *why = "cannot guard the mapping of the ring " + name;
      ::munmap(at, length);
      ::close(fd);
      if (failure) *failure = Failure::Map;
      return false;
    }
    m_name = name;
    m_role = role;
    m_fd = fd;
    m_ring = static_cast<VadRing*>(at);
    m_length = length;
    m_slot = slot;
    m_lostReported = false;
    m_note.clear();
    if (failure) *failure = Failure::None;
    return true;
  }

  // For a writer: whether a process holds the ring's object open as its reader (kVadReaderMarkOffset).
  // True when it cannot be told: a reader is never taken for gone on a guess.
  bool readerPresent() const {
    if (m_fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kVadReaderMarkOffset;
    probe.l_len = 1;
    if (::fcntl(m_fd, F_OFD_GETLK, &probe) != 0) return true;
    return probe.l_type != F_UNLCK;
  }

  // The ring, at the same address for as long as this mapping lives (null before open()). While the
  // ring is lost it reads as zeros (inactive) and what is written there goes nowhere.
  VadRing* ring() const { return m_ring; }
  const std::string& name() const { return m_name; }

  // Whether the object shrank under the mapping and the ring is not mapped now. Any thread, the
  // audio threads too: no system call.
  bool lost() const { return m_slot >= 0 && vadguard::state().slots[m_slot].lost.load(std::memory_order_acquire) != 0; }

  // Off the audio threads, every tenth of a second or so: notices a shrink (then the ring is not
  // used), maps the ring again once it is whole, and follows a valid object that took the ring's
  // name when this one was removed. True with a line for the log in `line` when something changed.
  bool check(std::string* line) {
    if (!m_ring) return false;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return false;
    if (!lost()) {
      if (st.st_size < off_t(kVadRingBytes)) {
        // Shrunk, and nothing has touched the missing part yet: stop using it before anything does.
        if (vadguard::coverWithZeros(reinterpret_cast<std::uintptr_t>(m_ring), m_length))
          vadguard::state().slots[m_slot].lost.store(1, std::memory_order_release);
      } else if (st.st_nlink == 0) {
        // Removed from the namespace: this process keeps the object it has until another valid
        // one takes the name.
        return follow(line, "was removed");
      } else {
        return false;
      }
    }
    if (!lost()) return false;
    if (!m_lostReported) {
      m_lostReported = true;
      // (Another process may have made it whole again already.)
      const std::string size = st.st_size < off_t(kVadRingBytes)
                                   ? " (to " + std::to_string(static_cast<long long>(st.st_size)) + " bytes)"
                                   : std::string();
      *line = "the ring " + m_name + " shrank under its mapping" + size + ": not used until it is whole again";
      return true;
    }
    if (st.st_nlink > 0) {
      // Still the ring's object: made whole again (what it held is gone anyway), then used again.
      if (st.st_size < off_t(kVadRingBytes) && st.st_uid == ::geteuid() && ::ftruncate(m_fd, off_t(kVadRingBytes)) == 0)
        ::fstat(m_fd, &st);
      if (st.st_size >= off_t(kVadRingBytes)) {
        if (!mapAgain(m_fd)) return false;
        *line = "the ring " + m_name + " is whole again: used again";
        return true;
      }
    }
    return follow(line, "shrank");
  }

  void close() {
    if (!m_ring) return;
    vadguard::leave(m_slot);
    ::munmap(m_ring, m_length);
    ::close(m_fd);
    m_ring = nullptr;
    m_fd = -1;
    m_slot = -1;
    m_length = 0;
  }

 private:
  // Opens the object: created when missing (with `create`), this user's regular file, 0600, at
  // least the ring's size, locked for a writer. The descriptor, or -1 with the reason.
  // With `skip`: the object this mapping has is not opened again (Failure::Same).
  static int openObject(const std::string& name, Role role, bool create, const struct stat* skip, std::string* why,
                        Failure* failure) {
    *failure = Failure::Open;
    // A file in a folder (the user's runtime folder), or an object of the shared-memory namespace.
    const bool path = vadRingNameIsPath(name);
    if (path && name[0] != '/') {
      *why = "the ring's name " + name + " is neither a shared-memory name nor an absolute path";
      return -1;
    }
    // Never through a symbolic link, and never waiting on a FIFO put in the ring's place.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    const auto openAs = [&](int extra) {
      return path ? ::open(name.c_str(), flags | extra, kVadRingMode)
                  : ::shm_open(name.c_str(), flags | extra, kVadRingMode);
    };
    int fd = create ? openAs(O_CREAT | O_EXCL) : -1;
    if (fd >= 0) {
      (void)::fchmod(fd, kVadRingMode);  // whatever the process's umask
    } else if (!create || errno == EEXIST) {
      fd = openAs(0);
    }
    if (fd < 0) {
      if (!create && errno == ENOENT) {
        // Nothing under the name (looked at every tenth of a second while the object is removed).
        *failure = Failure::Missing;
        return -1;
      }
      *why = "cannot open the ring " + name + ": " + vadguard::errorText(errno);
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      *why = "cannot read the ring " + name + ": " + vadguard::errorText(errno);
      ::close(fd);
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      *why = "the object " + name + " is not a shared-memory object";
      ::close(fd);
      return -1;
    }
    if (st.st_uid != ::geteuid()) {
      // Made by another user before us: whoever made it could shrink it or read what plays.
      *why = "the object " + name + " belongs to another user (uid " + std::to_string(st.st_uid) + "), not used";
      ::close(fd);
      return -1;
    }
    if (skip && skip->st_dev == st.st_dev && skip->st_ino == st.st_ino) {
      *failure = Failure::Same;
      ::close(fd);
      return -1;
    }
    if ((st.st_mode & 07777) != kVadRingMode) (void)::fchmod(fd, kVadRingMode);
    if (role == Role::Reader) {
      // The reader's mark (kVadReaderMarkOffset): held for as long as this descriptor is open.
      struct flock mark {};
      mark.l_type = F_RDLCK;
      mark.l_whence = SEEK_SET;
      mark.l_start = kVadReaderMarkOffset;
      mark.l_len = 1;
      (void)::fcntl(fd, F_OFD_SETLK, &mark);
    }
    if (role == Role::Writer && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      *why = "the ring " + name + " is held by another writer";
      *failure = Failure::Locked;
      ::close(fd);
      return -1;
    }
    if (st.st_size < off_t(kVadRingBytes) && ::ftruncate(fd, off_t(kVadRingBytes)) != 0) {
      *why = "cannot size the ring " + name + ": " + vadguard::errorText(errno);
      *failure = Failure::Size;
      ::close(fd);
      return -1;
    }
    *failure = Failure::None;
    return fd;
  }

  // Maps `fd` over the ring's address. The lost mark goes before the mapping is made, never after:
  // the SIGBUS handler covers the ring and then sets the mark, so a fault in the new mapping (the
  // object cut again at once, or a fault on the old mapping whose handler runs late) always leaves
  // the mark set and the ring is mapped again at a later look. Cleared after the mapping, the mark
  // could erase such a fault's: the ring would read zeros with the mark clear, silent for good.
  // Until the mapping is made the ring reads the zeros it read while lost. On failure the ring stays
  // covered with zeros (never unmapped: the audio threads may be reading it).
  __attribute__((noinline)) bool mapAgain(int fd) {
    vadguard::state().slots[m_slot].lost.store(0, std::memory_order_seq_cst);
    void* at = ::mmap(m_ring, m_length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (at == MAP_FAILED) {
      vadguard::coverWithZeros(reinterpret_cast<std::uintptr_t>(m_ring), m_length);
      vadguard::state().slots[m_slot].lost.store(1, std::memory_order_release);
      return false;
    }
    m_lostReported = false;
    m_note.clear();
    return true;
  }

  // Moves to the object that now has the ring's name, when it is another valid one.
  bool follow(std::string* line, const char* what) {
    struct stat mine {};
    if (::fstat(m_fd, &mine) != 0) return false;
    std::string why;
    Failure failure = Failure::None;
    const int fd = openObject(m_name, m_role, false, &mine, &why, &failure);
    if (fd < 0) {
      if (failure == Failure::Missing || failure == Failure::Same) return false;
      // Something unusable under the name: said once for each reason.
      const std::string note = "the ring " + m_name + " " + what + "; " + why;
      if (note == m_note) return false;
      m_note = note;
      *line = note;
      return true;
    }
    if (!mapAgain(fd)) {
      ::close(fd);
      return false;
    }
    ::close(m_fd);
    m_fd = fd;
    *line = "the ring " + m_name + " " + what + "; the new object under its name is used";
    return true;
  }

  std::string m_name;
  Role m_role = Role::Reader;
  int m_fd = -1;
  VadRing* m_ring = nullptr;
  std::size_t m_length = 0;
  int m_slot = -1;
  bool m_lostReported = false;
  std::string m_note;  // the last thing follow() reported, said once
};

}  // namespace platform
