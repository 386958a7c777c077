#include "platform/VadRingMapping.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

using namespace platform;

namespace {

using Role = VadRingMapping::Role;

// A ring name of this test's own, unlinked before and after.
struct PrivateName {
  explicit PrivateName(const std::string& tag) : name("/zhp_ring_map_" + tag + "_" + std::to_string(::getpid())) {
    ::shm_unlink(name.c_str());
  }
  ~PrivateName() { ::shm_unlink(name.c_str()); }
  std::string name;
};

// Opens a ring's object by its name: a file's path, or a shared-memory name.
int openByName(const std::string& name, int flags) {
  return vadRingNameIsPath(name) ? ::open(name.c_str(), flags) : ::shm_open(name.c_str(), flags, 0);
}

off_t sizeOf(const std::string& name) {
  struct stat st {};
  const int fd = openByName(name, O_RDONLY);
  if (fd < 0) return -1;
  ::fstat(fd, &st);
  ::close(fd);
  return st.st_size;
}

void truncateTo(const std::string& name, off_t size) {
  const int fd = openByName(name, O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// A new object under `name` (the old one unlinked) holding writePosition `marker`, owned by `uid`.
void replaceObject(const std::string& name, std::uint64_t marker, uid_t uid, mode_t mode) {
  ASSERT_EQ(::shm_unlink(name.c_str()), 0);
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(kVadRingBytes)), 0);
  void* at = ::mmap(nullptr, kVadRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(at, MAP_FAILED);
  static_cast<VadRing*>(at)->writePosition = marker;
  ::munmap(at, kVadRingBytes);
  ASSERT_EQ(::fchmod(fd, mode), 0);
  if (uid != ::geteuid()) {
    ASSERT_EQ(::fchown(fd, uid, uid), 0);
  }
  ::close(fd);
}

// Calls check() until it reports a line (at most `tries` times); the line, or "" without one.
std::string nextLine(VadRingMapping& mapping, int tries = 3) {
  std::string line;
  for (int i = 0; i < tries; ++i)
    if (mapping.check(&line)) return line;
  return "";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The audio threads of both sides run on while the object is cut to nothing under them: they fault
// on the lost pages, which turn into zeros; nothing ends. The watchers report the loss, make the
// object whole again and map it in place: both sides share the ring again, at the same addresses.
// The same for a ring in the shared-memory namespace and one in a runtime folder.
void threadsLiveThroughTheObjectShrinking(const std::string& name) {
  VadRingMapping writer, reader;
  std::string why;
  ASSERT_TRUE(writer.open(name, Role::Writer, &why)) << why;
  ASSERT_TRUE(reader.open(name, Role::Reader, &why)) << why;
  VadRing* const writerRing = writer.ring();
  VadRing* const readerRing = reader.ring();

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> writes{0}, reads{0};
  std::thread writing([&] {
    std::vector<float> block(256 * 2, 0.5f);
    while (!stop.load()) {
      vadSetActive(writerRing, true);
      vadWriteFrames(writerRing, block.data(), 2, 256);
      writes.fetch_add(1);
    }
  });
  std::thread reading([&] {
    float sum = 0.0f;
    while (!stop.load()) {
      for (std::uint64_t i = 0; i < kVadRingSamples; i += 64) sum += vadLoadSample(readerRing, i);
      sum += float(vadLastWriteNs(readerRing) & 1u);
      reads.fetch_add(1);
    }
    EXPECT_GE(sum, 0.0f);
  });
  const auto waitFor = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return writes.load() > 100 && reads.load() > 10; }));
  EXPECT_FALSE(writer.lost());
  EXPECT_EQ(nextLine(writer, 1), "");  // nothing to report while the ring is whole

  truncateTo(name, 0);
  // Both threads reach the lost pages on their next pass.
  EXPECT_TRUE(waitFor([&] { return writer.lost() && reader.lost(); }));
  const std::uint64_t writesAtLoss = writes.load(), readsAtLoss = reads.load();
  EXPECT_TRUE(waitFor([&] { return writes.load() > writesAtLoss + 100 && reads.load() > readsAtLoss + 10; }))
      << "the threads go on after the loss";
  EXPECT_EQ(__atomic_load_n(&readerRing->writePosition, __ATOMIC_ACQUIRE), 0u) << "a lost ring reads as zeros";

  const std::string readerLost = nextLine(reader);
  EXPECT_TRUE(contains(readerLost, "shrank under its mapping (to 0 bytes)")) << readerLost;
  EXPECT_TRUE(contains(nextLine(reader), "whole again"));
  EXPECT_FALSE(reader.lost());
  EXPECT_EQ(sizeOf(name), off_t(kVadRingBytes));
  EXPECT_TRUE(contains(nextLine(writer), "shrank"));
  EXPECT_TRUE(contains(nextLine(writer), "whole again"));
  EXPECT_FALSE(writer.lost());
  const std::uint64_t writesAtReturn = writes.load();
  EXPECT_TRUE(waitFor([&] { return writes.load() > writesAtReturn + 100; }));
  stop.store(true);
  writing.join();
  reading.join();

  EXPECT_EQ(writer.ring(), writerRing);
  EXPECT_EQ(reader.ring(), readerRing);
  writerRing->samples[12345] = 0.25f;
  EXPECT_EQ(readerRing->samples[12345], 0.25f) << "both sides share the ring again";
  EXPECT_EQ(nextLine(reader, 1), "");
}

TEST(VadRingMapping, AudioThreadsLiveThroughTheObjectShrinkingAndTheRingComesBack) {
  {
    SCOPED_TRACE("in the shared-memory namespace");
    PrivateName ring("shrink");
    threadsLiveThroughTheObjectShrinking(ring.name);
  }
  SCOPED_TRACE("in a runtime folder");
  testsupport::TempDir runtime("zhp-ring-map");
  threadsLiveThroughTheObjectShrinking(runtime.file("SHM_ZOLVA_VAD"));
}

// A shrink the watcher sees before any access: the ring is set aside before anything faults, and is
// used again once it is whole, grown back by this process or by another.
TEST(VadRingMapping, ShrinkSeenByTheWatcherFirstIsReportedOnceAndMended) {
  struct Case {
    const char* name;
    off_t size;
    bool grownByAnother;
  };
  const Case cases[] = {{"cut to a page", 4096, false},
                        {"cut by a byte", off_t(kVadRingBytes) - 1, false},
                        {"cut, then grown back by another", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateName ring("seen");
    VadRingMapping reader, other;
    std::string why;
    ASSERT_TRUE(reader.open(ring.name, Role::Reader, &why)) << why;
    ASSERT_TRUE(other.open(ring.name, Role::Reader, &why)) << why;
    reader.ring()->writePosition = 5;
    truncateTo(ring.name, c.size);
    std::string line;
    ASSERT_TRUE(reader.check(&line));
    EXPECT_TRUE(contains(line, "shrank under its mapping (to " + std::to_string(c.size) + " bytes)")) << line;
    EXPECT_TRUE(reader.lost());
    EXPECT_EQ(reader.ring()->reservedTail[sizeof reader.ring()->reservedTail - 1], 0);  // no fault
    if (c.grownByAnother) truncateTo(ring.name, off_t(kVadRingBytes));
    EXPECT_TRUE(contains(nextLine(reader), "whole again"));
    EXPECT_FALSE(reader.lost());
    EXPECT_EQ(sizeOf(ring.name), off_t(kVadRingBytes));
    reader.ring()->samples[7] = 0.5f;
    // The other mapping faults on the regrown object no more: its pages are there again.
    EXPECT_EQ(other.ring()->samples[7], 0.5f);
    EXPECT_FALSE(other.lost());
  }
}

// The object replaced under its name: a valid one of this user is followed by both sides (the writer
// takes its lock), one of another user is not (said once) and the object in use stays.
TEST(VadRingMapping, ReplacedObjectIsFollowedOnlyWhenItIsThisUsersOwn) {
  PrivateName ring("replaced");
  VadRingMapping writer, reader;
  std::string why;
  ASSERT_TRUE(writer.open(ring.name, Role::Writer, &why)) << why;
  ASSERT_TRUE(reader.open(ring.name, Role::Reader, &why)) << why;

  replaceObject(ring.name, 77, ::geteuid(), 0600);
  EXPECT_TRUE(contains(nextLine(reader), "new object under its name is used"));
  EXPECT_TRUE(contains(nextLine(writer), "new object under its name is used"));
  EXPECT_EQ(reader.ring()->writePosition, 77u);
  writer.ring()->samples[3] = 0.75f;
  EXPECT_EQ(reader.ring()->samples[3], 0.75f);
  VadRingMapping second;
  VadRingMapping::Failure failure = VadRingMapping::Failure::None;
  EXPECT_FALSE(second.open(ring.name, Role::Writer, &why, &failure)) << "the writer holds the new object";
  EXPECT_EQ(failure, VadRingMapping::Failure::Locked);
  EXPECT_EQ(nextLine(reader, 1), "");

  if (::geteuid() != 0) GTEST_SKIP() << "giving an object to another user needs root";
  replaceObject(ring.name, 99, 65534, 0666);
  const std::string refused = nextLine(reader, 1);
  EXPECT_TRUE(contains(refused, "belongs to another user")) << refused;
  EXPECT_EQ(nextLine(reader, 2), "") << "said once";
  EXPECT_TRUE(contains(nextLine(writer, 1), "belongs to another user"));
  EXPECT_EQ(reader.ring()->writePosition, 77u);
  writer.ring()->samples[4] = 0.125f;
  EXPECT_EQ(reader.ring()->samples[4], 0.125f) << "both sides keep the object they share";
}

// The writer tells whether a reader holds the ring: a reader of this process or another, one that
// closed or was killed (the mark goes with its process, however it ends), and one that followed the
// object replaced under the ring's name.
TEST(VadRingMapping, WriterSeesWhetherAReaderHoldsTheRing) {
  PrivateName ring("reader_mark");
  VadRingMapping writer;
  std::string why;
  ASSERT_TRUE(writer.open(ring.name, Role::Writer, &why)) << why;
  EXPECT_FALSE(writer.readerPresent()) << "no reader yet";
  {
    VadRingMapping reader, second;
    ASSERT_TRUE(reader.open(ring.name, Role::Reader, &why)) << why;
    ASSERT_TRUE(second.open(ring.name, Role::Reader, &why)) << why;
    EXPECT_TRUE(writer.readerPresent());
    reader.close();
    EXPECT_TRUE(writer.readerPresent()) << "the second reader still holds it";
  }
  EXPECT_FALSE(writer.readerPresent()) << "both readers closed";

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    VadRingMapping reader;
    std::string childWhy;
    const char byte = reader.open(ring.name, Role::Reader, &childWhy) ? 1 : 0;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(byte, 1);
  EXPECT_TRUE(writer.readerPresent()) << "a reader in another process";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(writer.readerPresent()) << "the killed reader left no mark";

  VadRingMapping reader;
  ASSERT_TRUE(reader.open(ring.name, Role::Reader, &why)) << why;
  replaceObject(ring.name, 5, ::geteuid(), 0600);
  EXPECT_TRUE(contains(nextLine(writer), "new object under its name is used"));
  EXPECT_FALSE(writer.readerPresent()) << "the reader has not followed yet";
  EXPECT_TRUE(contains(nextLine(reader), "new object under its name is used"));
  EXPECT_TRUE(writer.readerPresent()) << "the reader followed the object";
}

// The object cut and restored over and over by one thread while another touches the ring and the
// watcher looks at it all along: faults and re-mappings meet in every order, and once the object
// stays whole the watcher always brings the ring back. (A fault whose handler ran between a
// re-mapping and the clearing of the lost mark left the ring on zero pages with the mark clear:
// silent for good.)
TEST(VadRingMapping, RingCutAndRestoredInALoopWhileTouchedAlwaysComesBack) {
  PrivateName ring("race");
  VadRingMapping mapping;
  std::string why;
  ASSERT_TRUE(mapping.open(ring.name, Role::Reader, &why)) << why;
  const int fd = ::shm_open(ring.name.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  VadRing* const view = mapping.ring();

  // The watcher and the toucher share one processor, the cutter has another. The toucher wakes from
  // a short sleep, often while the watcher is inside a system call (its re-mapping too), and runs
  // while the watcher waits on its way back; the cutter cuts the object under it meanwhile.
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &saved)) cpus.push_back(cpu);
  const auto pinTo = [&](std::size_t which) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[which % cpus.size()], &one);
    ::sched_setaffinity(0, sizeof one, &one);
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // sleeps of microseconds, not of fifty
  };
  pinTo(0);

  std::atomic<bool> stop{false};
  std::thread toucher([&] {
    const std::uint64_t stride = std::uint64_t(::sysconf(_SC_PAGESIZE)) / sizeof(float);
    float sum = 0.0f;
    while (!stop.load()) {
      for (std::uint64_t i = 0; i < kVadRingSamples; i += stride) sum += vadLoadSample(view, i);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    EXPECT_GE(sum, 0.0f);
  });
  // Each round the object is cut and restored twice, held 50 us each way.
  std::atomic<int> started{0}, finished{0};
  std::thread cutter([&] {
    pinTo(1);
    for (int round = 1; !stop.load(); ++round) {
      while (started.load() < round && !stop.load()) std::this_thread::sleep_for(std::chrono::microseconds(10));
      for (int i = 0; i < 2; ++i) {
        if (::ftruncate(fd, 0) != 0) ADD_FAILURE() << "cannot cut the object";
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (::ftruncate(fd, off_t(kVadRingBytes)) != 0) ADD_FAILURE() << "cannot restore the object";
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      finished.store(round);
    }
  });

  // A round takes about 5 ms. With the mark cleared after the mapping, the ring stayed silent after
  // round 4 to 401 in 15 of 16 runs of 600 rounds here (after 200 on average).
  constexpr int kRounds = 1200;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int rounds = 0, silentAfter = 0;
  while (rounds < kRounds && silentAfter == 0 && std::chrono::steady_clock::now() < deadline) {
    started.store(++rounds);
    std::string line;
    while (finished.load() < rounds) mapping.check(&line);
    // Whole from here on: what is written into the object shows through the ring once the watcher
    // has mapped it again. The watcher's pace is the program's, sped up; a fault's handler may still
    // be on its way (the toucher waits for the processor), so the looks go on for up to a second.
    const float marker = float(rounds);
    bool back = false;
    for (int look = 0; look < 200 && !back; ++look) {
      if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      mapping.check(&line);
      if (::pwrite(fd, &marker, sizeof marker, off_t(offsetof(VadRing, samples) + 5 * sizeof(float))) !=
          ssize_t(sizeof marker)) {
        ADD_FAILURE() << "cannot write into the object";
        break;
      }
      back = !mapping.lost() && vadLoadSample(view, 5) == marker;
    }
    if (!back) silentAfter = rounds;
  }
  stop.store(true);
  cutter.join();
  toucher.join();
  ::sched_setaffinity(0, sizeof saved, &saved);
  ::close(fd);
  EXPECT_EQ(silentAfter, 0) << "the ring stayed silent after round " << silentAfter << " (the lost mark "
                            << (mapping.lost() ? "set" : "clear") << ")";
  EXPECT_GE(rounds, 20) << "too few rounds to judge";
}

// How a fault outside a ring ends the process: by SIGBUS, or under a sanitizer by its report
// (whose handler was there first and is the one the guard hands the fault to).
bool endedByTheFault(int status) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (WIFEXITED(status)) return WEXITSTATUS(status) != 0 && (WEXITSTATUS(status) < 3 || WEXITSTATUS(status) > 5);
#endif
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS;
}

// The guard takes only the rings' faults: any other SIGBUS ends the process as before, and the
// earlier handler is back once the last ring is closed.
TEST(VadRingMappingDeathTest, FaultOutsideARingStillEndsTheProcess) {
  PrivateName ring("outside");
  EXPECT_EXIT(
      {
        VadRingMapping mapping;
        std::string why;
        if (!mapping.open(ring.name, Role::Reader, &why)) std::_Exit(3);
        char path[] = "/tmp/zhp_ring_map_XXXXXX";
        const int fd = ::mkstemp(path);
        ::unlink(path);
        if (fd < 0 || ::ftruncate(fd, 8192) != 0) std::_Exit(4);
        auto* bytes = static_cast<volatile char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
        if (::ftruncate(fd, 0) != 0) std::_Exit(5);
        (void)bytes[4096];
        std::_Exit(0);
      },
      endedByTheFault, "");

  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGBUS, nullptr, &before), 0);
  {
    VadRingMapping a, b;
    std::string why;
    ASSERT_TRUE(a.open(ring.name, Role::Reader, &why)) << why;
    ASSERT_TRUE(b.open(ring.name, Role::Reader, &why)) << why;
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGBUS, nullptr, &after), 0);
  EXPECT_EQ(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
  EXPECT_EQ(reinterpret_cast<void*>(after.sa_handler), reinterpret_cast<void*>(before.sa_handler));
}

}  // namespace
