#include "vad/SharedMemory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

// Makes an object of the given size and mode, as another party would.
void makeObject(const std::string& name, off_t size, mode_t mode) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchmod(fd, mode), 0);
  if (size > 0) {
    ASSERT_EQ(::ftruncate(fd, size), 0);
  }
  ::close(fd);
}

struct stat statOf(const std::string& name) {
  struct stat st {};
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  ::fstat(fd, &st);
  ::close(fd);
  return st;
}

TEST(SharedMemory, NewObjectIsSizedAndOpenToEveryUserWhateverTheUmask) {
  PrivateName ring("new");
  const mode_t saved = ::umask(077);
  int result = -1;
  platform::VadRing* mapping = vad::detail::mapRing(ring.name, &result);
  ::umask(saved);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(result, vad::kSetUpOk);
  const struct stat st = statOf(ring.name);
  EXPECT_EQ(st.st_size, off_t(platform::kVadRingBytes));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // The last byte of the tail is reachable.
  mapping->reservedTail[sizeof mapping->reservedTail - 1] = 1;
  ::munmap(mapping, platform::kVadRingBytes);
}

TEST(SharedMemory, ObjectsThatCannotHoldTheRingGiveNoMapping) {
  struct Case {
    const char* name;
    off_t size;
    mode_t mode;
    bool unprivileged;
    int expected;
  };
  const Case cases[] = {
      {"short", 1000, 0666, false, vad::kSetUpSizeFailed},
      {"one byte short", off_t(platform::kVadRingBytes) - 1, 0666, false, vad::kSetUpSizeFailed},
      {"owner only", off_t(platform::kVadRingBytes), 0600, true, vad::kSetUpOpenFailed},
      {"read only", off_t(platform::kVadRingBytes), 0644, true, vad::kSetUpOpenFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateName ring("bad");
    makeObject(ring.name, c.size, c.mode);
    int result = -1;
    platform::VadRing* mapping = nullptr;
    auto attempt = [&] { mapping = vad::detail::mapRing(ring.name, &result); };
    if (c.unprivileged) {
      testsupport::runUnprivileged(attempt);
    } else {
      attempt();
    }
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(statOf(ring.name).st_size, c.size);  // left as it was
  }
}

TEST(SharedMemory, UnprivilegedUserMapsAnObjectOpenToAll) {
  PrivateName ring("shared");
  makeObject(ring.name, off_t(platform::kVadRingBytes), 0666);
  int result = -1;
  platform::VadRing* mapping = nullptr;
  testsupport::runUnprivileged([&] { mapping = vad::detail::mapRing(ring.name, &result); });
  ASSERT_NE(mapping, nullptr);
  ::munmap(mapping, platform::kVadRingBytes);
}

TEST(SharedMemory, TwoMappingsShowTheSameObject) {
  PrivateName ring("twice");
  int result = -1;
  platform::VadRing* first = vad::detail::mapRing(ring.name, &result);
  platform::VadRing* second = vad::detail::mapRing(ring.name, &result);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  first->samples[1234] = 0.5f;
  first->writePosition = 77;
  EXPECT_EQ(second->samples[1234], 0.5f);
  EXPECT_EQ(second->writePosition, 77u);
  ::munmap(first, platform::kVadRingBytes);
  ::munmap(second, platform::kVadRingBytes);
}

// The process-wide mapping: no ring after a failed set-up, one mapping after the first success, and
// the device name written into it.
TEST(SharedMemory, ProcessMapsTheRingOnceAndWritesTheDeviceName) {
  PrivateName shortRing("process_short");
  PrivateName ring("process");
  makeObject(shortRing.name, 100, 0666);

  ::setenv(platform::kVadRingNameVariable, shortRing.name.c_str(), 1);
  EXPECT_EQ(vad::setUpSharedMemory(), vad::kSetUpSizeFailed);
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
  platform::VadRing* other = vad::detail::mapRing(ring.name, &result);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(std::string(other->deviceName), "Test-Output");
  ::munmap(other, platform::kVadRingBytes);
  ::unsetenv(platform::kVadRingNameVariable);
}

}  // namespace
