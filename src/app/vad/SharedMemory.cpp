#include "vad/SharedMemory.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "log/log.h"

namespace vad {
namespace {

std::mutex s_setUpMutex;
platform::VadRing* s_sharedAddr = nullptr;  // written once, under the mutex; read without it
// The mapping behind it, never given back: a reader still running at exit must not fault on it.
platform::VadRingMapping* s_mapping = nullptr;

// How often the watcher looks at the object under the mapping.
constexpr auto kWatchEvery = std::chrono::milliseconds(100);

// The process's mapping and the thread that watches it: a shrink of the object is noticed and
// logged, and the ring is mapped again at the same address once it is whole. The mapping is never
// given back (the audio thread may read it at any time); the thread ends with the process.
class Watched {
 public:
  explicit Watched(platform::VadRingMapping* mapping) : m_mapping(mapping) {
    m_thread = std::thread([this] { run(); });
  }
  ~Watched() {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }
  platform::VadRing* ring() const { return m_mapping->ring(); }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, kWatchEvery, [this] { return m_stop; })) {
      std::string line;
      if (!m_mapping->check(&line)) continue;
      if (m_mapping->lost())
        ZLOG_UNDER(zolva::log::WARNING, "setUpSharedMemory", "%s", line.c_str());
      else
        ZLOG_UNDER(zolva::log::INFO, "setUpSharedMemory", "%s", line.c_str());
    }
  }

  platform::VadRingMapping* const m_mapping;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace

namespace detail {

std::unique_ptr<platform::VadRingMapping> mapRing(const std::string& name, int* result) {
  auto mapping = std::make_unique<platform::VadRingMapping>();
  std::string why;
  platform::VadRingMapping::Failure failure = platform::VadRingMapping::Failure::None;
  if (mapping->open(name, platform::VadRingMapping::Role::Reader, &why, &failure)) {
    *result = kSetUpOk;
    return mapping;
  }
  switch (failure) {
    case platform::VadRingMapping::Failure::Size:
      *result = kSetUpSizeFailed;
      break;
    case platform::VadRingMapping::Failure::Map:
      *result = kSetUpMapFailed;
      break;
    default:
      *result = kSetUpOpenFailed;
      break;
  }
  ZLOG_UNDER(zolva::log::WARNING, "setUpSharedMemory", "%s", why.c_str());
  return nullptr;
}

}  // namespace detail

int setUpSharedMemory() {
  std::lock_guard<std::mutex> guard(s_setUpMutex);
  if (__atomic_load_n(&s_sharedAddr, __ATOMIC_ACQUIRE)) return kSetUpOk;
  int result = kSetUpOk;
  std::unique_ptr<platform::VadRingMapping> mapping = detail::mapRing(platform::vadRingName(), &result);
  if (mapping) {
    __atomic_store_n(&s_mapping, mapping.release(), __ATOMIC_RELEASE);
    // Made once, on the first success; ended (its thread joined) as the process exits.
    static Watched watched(s_mapping);
    __atomic_store_n(&s_sharedAddr, watched.ring(), __ATOMIC_RELEASE);
  }
  return result;
}

platform::VadRing* readSharedBufferStruct() { return __atomic_load_n(&s_sharedAddr, __ATOMIC_ACQUIRE); }

bool sharedRingLost() {
  const platform::VadRingMapping* mapping = __atomic_load_n(&s_mapping, __ATOMIC_ACQUIRE);
  return mapping != nullptr && mapping->lost();
}

void writeOutputDeviceName(const std::string& name) {
  if (platform::VadRing* ring = readSharedBufferStruct()) platform::vadStoreDeviceName(ring, name);
}

}  // namespace vad
