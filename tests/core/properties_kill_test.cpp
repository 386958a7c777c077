// A process killed while its property store writes leaves a complete file behind, and nothing
// that outlives the next opening.
// In its own program: the writer is a forked child, and fork wants a single-threaded parent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Properties.h"
#include "support/TestSupport.h"

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readJson;

namespace {

// Changes the store as fast as it can, with documents of varying size, until it is killed.
[[noreturn]] void writeUntilKilled(const std::string& path) {
  try {
    auto props = properties::createReadWriteFrom(path, true);
    const auto end = std::chrono::steady_clock::now() + 20s;  // never outlive a lost parent for long
    for (int i = 1; std::chrono::steady_clock::now() < end; ++i) {
      props->set<std::string>("blob", std::string(static_cast<std::size_t>((i * 7919) % 300000), 'x'));
      props->set<int>("counter", i);
    }
  } catch (...) {
  }
  ::_exit(1);
}

TEST(PropsKilledWriter, LeavesAFileThatParses) {
  testsupport::TempDir folder("props-kill");
  const std::string path = folder.file("p.json");

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::ofstream(path) << R"({"counter":0})";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) writeUntilKilled(path);

    // Kill it at a different moment each round, once it has written at least once.
    const bool wrote = testsupport::eventually(
        [&] {
          const json doc = readJson(path);
          return !doc.is_discarded() && doc.value("counter", 0) > 0;
        },
        10s, 1ms);
    std::this_thread::sleep_for(std::chrono::microseconds(1000 * (round % 7) + 300 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(wrote);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const json doc = readJson(path);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_GT(doc.value("counter", 0), 0);
    EXPECT_TRUE(doc.contains("blob"));
  }
  // Whatever temporary files the killed writers left, the next writer to open the file clears them.
  properties::createReadWriteFrom(path, true);
  EXPECT_EQ(folder.entries(), std::vector<std::string>{"p.json"});
}

}  // namespace
