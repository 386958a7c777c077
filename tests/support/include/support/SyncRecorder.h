#pragma once
// Which files and folders the code under test syncs. A test program that includes this header (in
// its one source file) takes the C library's fsync's place for everything linked into it: each
// call records the path its descriptor names, then syncs as the library does.

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {
namespace syncrecorder {
inline std::mutex lock;
inline std::vector<std::string> paths;
}  // namespace syncrecorder

// The paths synced since the last clearSynced(), in order.
inline std::vector<std::string> synced() {
  const std::lock_guard<std::mutex> guard(syncrecorder::lock);
  return syncrecorder::paths;
}

inline void clearSynced() {
  const std::lock_guard<std::mutex> guard(syncrecorder::lock);
  syncrecorder::paths.clear();
}

}  // namespace testsupport

extern "C" int fsync(int fd) {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size() - 1);
  path.resize(length > 0 ? std::size_t(length) : 0);
  {
    const std::lock_guard<std::mutex> guard(testsupport::syncrecorder::lock);
    testsupport::syncrecorder::paths.push_back(path);
  }
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}
