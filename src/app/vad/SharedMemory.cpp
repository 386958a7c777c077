#include "vad/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vad {
namespace {

std::mutex s_setUpMutex;
platform::VadRing* s_sharedAddr = nullptr;  // written once, under the mutex; read without it

// Opens the object for reading and writing; a new object is given 0666 explicitly, whatever the
// process's umask, so that a writer running as another user can open it too.
int openRing(const std::string& name) {
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    (void)::fchmod(fd, 0666);
    return fd;
  }
  if (errno != EEXIST) return -1;
  return ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0666);
}

}  // namespace

namespace detail {

platform::VadRing* mapRing(const std::string& name, int* result) {
  const int fd = openRing(name);
  if (fd < 0) {
    *result = kSetUpOpenFailed;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    *result = kSetUpSizeFailed;
    return nullptr;
  }
  // A new object is sized; one that is there already must hold the whole ring, or reading its tail
  // through the mapping would fault.
  if (st.st_size == 0) {
    if (::ftruncate(fd, off_t(platform::kVadRingBytes)) != 0) {
      ::close(fd);
      *result = kSetUpSizeFailed;
      return nullptr;
    }
  } else if (st.st_size < off_t(platform::kVadRingBytes)) {
    ::close(fd);
    *result = kSetUpSizeFailed;
    return nullptr;
  }
  void* addr = ::mmap(nullptr, platform::kVadRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (addr == MAP_FAILED) {
    *result = kSetUpMapFailed;
    return nullptr;
  }
  *result = kSetUpOk;
  return static_cast<platform::VadRing*>(addr);
}

}  // namespace detail

int setUpSharedMemory() {
  std::lock_guard<std::mutex> guard(s_setUpMutex);
  if (__atomic_load_n(&s_sharedAddr, __ATOMIC_ACQUIRE)) return kSetUpOk;
  int result = kSetUpOk;
  platform::VadRing* ring = detail::mapRing(platform::vadRingName(), &result);
  if (ring) __atomic_store_n(&s_sharedAddr, ring, __ATOMIC_RELEASE);
  return result;
}

platform::VadRing* readSharedBufferStruct() { return __atomic_load_n(&s_sharedAddr, __ATOMIC_ACQUIRE); }

void writeOutputDeviceName(const std::string& name) {
  if (platform::VadRing* ring = readSharedBufferStruct()) platform::vadStoreDeviceName(ring, name);
}

}  // namespace vad
