#include "vad/SharedMemory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace {

// A ring name of this test's own, unlinked before and after.
struct PrivateName {
  explicit PrivateName(const std::string& tag) : name("/zhp_vad_test_" + tag + "_" + std::to_string(::getpid())) {
    ::shm_unlink(name.c_str());
  }
  ~PrivateName() { ::shm_unlink(name.c_str()); }
  std::string name;
};

struct stat statOf(const std::string& name) {
  struct stat st {};
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  ::fstat(fd, &st);
  ::close(fd);
  return st;
}

TEST(SharedMemory, NewObjectIsSizedAndPrivateToItsUserWhateverTheUmask) {
  for (const mode_t mask : {mode_t(0), mode_t(077), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    PrivateName ring("new");
    const mode_t saved = ::umask(mask);
    int result = -1;
    auto mapping = vad::detail::mapRing(ring.name, &result);
    ::umask(saved);
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(result, vad::kSetUpOk);
    const struct stat st = statOf(ring.name);
    EXPECT_EQ(st.st_size, off_t(platform::kVadRingBytes));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The last byte of the tail is reachable.
    mapping->ring()->reservedTail[sizeof mapping->ring()->reservedTail - 1] = 1;
  }
}

// Another user can neither open the ring, nor shrink it, nor take its name away.
TEST(SharedMemory, AnotherUserCannotShrinkOrRemoveTheRing) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  PrivateName ring("other");
  int result = -1;
  auto mapping = vad::detail::mapRing(ring.name, &result);
  ASSERT_NE(mapping, nullptr);
  int openError = 0, truncateError = 0, unlinkError = 0;
  testsupport::runUnprivileged([&] {
    const int fd = ::shm_open(ring.name.c_str(), O_RDWR, 0);
    openError = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    truncateError = ::truncate(("/dev/shm" + ring.name).c_str(), 0) != 0 ? errno : 0;
    unlinkError = ::shm_unlink(ring.name.c_str()) != 0 ? errno : 0;
  });
  EXPECT_EQ(openError, EACCES);
  EXPECT_EQ(truncateError, EACCES);
  EXPECT_NE(unlinkError, 0);
  EXPECT_EQ(statOf(ring.name).st_size, off_t(platform::kVadRingBytes));
}

// What is under the ring's name but is not this user's shared-memory object is refused, never
// waited on, followed or changed; an object of this user's that is too short or too open is made
// the ring.
TEST(SharedMemory, OnlyThisUsersOwnObjectBecomesTheRing) {
  const std::string target = "/tmp/zhp_vad_test_target_" + std::to_string(::getpid());
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& path)> make;
    int expected;
    off_t sizeAfter;  // -1: not a regular object to look at
  };
  const Case cases[] = {
      {"another user's", true,
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, off_t(platform::kVadRingBytes)), 0);
         ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
         ASSERT_EQ(::fchmod(fd, 0666), 0);
         ::close(fd);
       },
       vad::kSetUpOpenFailed, off_t(platform::kVadRingBytes)},
      {"a FIFO", false, [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       vad::kSetUpOpenFailed, -1},
      {"a symbolic link to a file", false,
       [&](const std::string& path) {
         const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         ::close(fd);
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       },
       vad::kSetUpOpenFailed, -1},
      {"a folder", false, [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       vad::kSetUpOpenFailed, -1},
      {"short and open to all", false,
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, 1000), 0);
         ASSERT_EQ(::fchmod(fd, 0666), 0);
         ::close(fd);
       },
       vad::kSetUpOk, off_t(platform::kVadRingBytes)},
  };
  // Each under a name of the shared-memory namespace and under a file's path in a runtime folder.
  testsupport::TempDir runtime("zhp-vad-runtime");
  for (const auto& c : cases) {
    for (const bool inFolder : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (inFolder ? " in a runtime folder" : " in the shared-memory namespace"));
      if (c.needsRoot && ::geteuid() != 0) continue;
      PrivateName ring("bad");
      const std::string path = inFolder ? runtime.file("SHM_ZOLVA_VAD") : "/dev/shm" + ring.name;
      const std::string name = inFolder ? path : ring.name;
      c.make(path);
      int result = -1;
      auto mapping = vad::detail::mapRing(name, &result);
      EXPECT_EQ(result, c.expected);
      EXPECT_EQ(mapping != nullptr, c.expected == vad::kSetUpOk);
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      if (c.sizeAfter >= 0) {
        EXPECT_EQ(st.st_size, c.sizeAfter);
      }
      if (c.expected == vad::kSetUpOk) {
        EXPECT_EQ(st.st_mode & 07777, 0600u);
      }
      ::unlink(path.c_str());
      ::rmdir(path.c_str());
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the link's target is left as it was";
  ::unlink(target.c_str());
}

TEST(SharedMemory, TwoMappingsShowTheSameObject) {
  PrivateName ring("twice");
  int result = -1;
  auto first = vad::detail::mapRing(ring.name, &result);
  auto second = vad::detail::mapRing(ring.name, &result);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  first->ring()->samples[1234] = 0.5f;
  first->ring()->writePosition = 77;
  EXPECT_EQ(second->ring()->samples[1234], 0.5f);
  EXPECT_EQ(second->ring()->writePosition, 77u);
}

// The process-wide mapping: no ring after a failed set-up, one mapping after the first success, and
// the device name written into it.
TEST(SharedMemory, ProcessMapsTheRingOnceAndWritesTheDeviceName) {
  PrivateName fifo("process_fifo");
  PrivateName ring("process");
  ASSERT_EQ(::mkfifo(("/dev/shm" + fifo.name).c_str(), 0600), 0);

  ::setenv(platform::kVadRingNameVariable, fifo.name.c_str(), 1);
  EXPECT_EQ(vad::setUpSharedMemory(), vad::kSetUpOpenFailed);
  EXPECT_EQ(vad::readSharedBufferStruct(), nullptr);
  vad::writeOutputDeviceName("nowhere");  // no ring: nothing happens

  ::setenv(platform::kVadRingNameVariable, ring.name.c_str(), 1);
  EXPECT_EQ(vad::setUpSharedMemory(), vad::kSetUpOk);
  platform::VadRing* mapping = vad::readSharedBufferStruct();
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(vad::setUpSharedMemory(), vad::kSetUpOk);
  EXPECT_EQ(vad::readSharedBufferStruct(), mapping);

  vad::writeOutputDeviceName("Test-Output");
  EXPECT_EQ(platform::vadLoadDeviceName(mapping), "Test-Output");
  // Another party opening the object sees the name.
  int result = -1;
  auto other = vad::detail::mapRing(ring.name, &result);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(std::string(other->ring()->deviceName), "Test-Output");
  ::unsetenv(platform::kVadRingNameVariable);
}

// The process's mapping lives through its object being cut to nothing while a thread reads it like
// the audio thread does: the ring reads as inactive, and the watcher makes it whole and maps it again
// at the same address within a few tenths of a second. What went wrong, or "" when nothing did.
std::string processMappingLivesThroughAShrink() {
  PrivateName ring("process_shrink");
  ::setenv(platform::kVadRingNameVariable, ring.name.c_str(), 1);
  if (vad::setUpSharedMemory() != vad::kSetUpOk) return "no process mapping";
  platform::VadRing* mapping = vad::readSharedBufferStruct();
  platform::vadSetActive(mapping, true);

  std::atomic<bool> stop{false};
  std::atomic<int> inactive{0}, lostSeen{0};
  if (vad::sharedRingLost()) return "lost before anything happened";
  std::thread audio([&] {
    while (!stop.load()) {
      float sum = 0.0f;
      for (std::uint64_t i = 0; i < platform::kVadRingSamples; i += 1024) sum += platform::vadLoadSample(mapping, i);
      if (!platform::vadIsActive(mapping) && sum == 0.0f) inactive.fetch_add(1);
      if (vad::sharedRingLost()) lostSeen.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int fd = ::shm_open(ring.name.c_str(), O_RDWR, 0);
  const bool cut = fd >= 0 && ::ftruncate(fd, 0) == 0;
  if (fd >= 0) ::close(fd);
  // Back: the object whole, and what a new mapping of it writes shows in the process's mapping.
  bool back = false;
  for (int i = 1; cut && i <= 300 && !back; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (inactive.load() == 0 || statOf(ring.name).st_size != off_t(platform::kVadRingBytes)) continue;
    int result = -1;
    auto probe = vad::detail::mapRing(ring.name, &result);
    if (!probe) break;
    probe->ring()->samples[99] = float(i);
    back = mapping->samples[99] == float(i);
  }
  stop.store(true);
  audio.join();
  if (!cut) return "cannot cut the object";
  if (inactive.load() == 0) return "the lost ring never read as inactive";
  if (lostSeen.load() == 0) return "the ring was never reported lost";
  if (vad::sharedRingLost()) return "the ring is still reported lost";
  if (!back) return "the watcher did not make the object whole and map it again";
  if (vad::readSharedBufferStruct() != mapping) return "the mapping moved";
  return "";
}

// In a process of its own: the process-wide mapping is made once.
TEST(SharedMemoryDeathTest, ProcessMappingLivesThroughAShrinkAndComesBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = processMappingLivesThroughAShrink();
        std::fprintf(stderr, "%s\n", failure.c_str());
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
