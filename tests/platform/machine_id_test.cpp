/*
 * Checks how a machine identifier is read from a list of candidate files and rendered as grouped
 * upper-case text. Each test writes small files into its own temporary folder and passes their
 * paths in order; the first file with a usable identifier decides the result. When none has one,
 * the result is empty and a warning is logged. The last test reads the machine's real files
 * instead, so its outcome depends on the host.
 */
#include "platform/MachineId.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
namespace zl = zolva::log;

namespace {

class MachineIdTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const fs::path p = dir / name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned. Writing the same name again replaces the earlier content.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  testsupport::TempDir temp{"machineid"};
  // Initialised from temp, so it must stay declared after it.
  const fs::path dir = temp.path();
};

}  // namespace

TEST_F(MachineIdTest, RendersTheIdentifierAsUpperCaseGroups) {
  struct Case {
    std::string content;
    std::string expected;
  };
  // Surrounding whitespace is dropped, then exactly 32 hex digits are required and split
  // 8-4-4-4-12.
  const std::vector<Case> cases{
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {"  0123456789abcdef0123456789ABCDEF \r\n", "01234567-89AB-CDEF-0123-456789ABCDEF"},
      // Not an identifier: nothing usable in the file.
      {"", ""},
      {"\n", ""},
      {"uninitialized\n", ""},
      {"3d1219c7c4c5404aaa1f6d2a48adfda\n", ""},       // 31 digits
      {"3d1219c7c4c5404aaa1f6d2a48adfda4a\n", ""},     // 33 digits
      {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4\n", ""},  // already grouped: not the file's form
      {"3d1219c7c4c5404aaa1f6d2a48adfdg4\n", ""},      // a letter beyond f
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machineid::getHardwareIDFrom({write("machine-id", c.content)}), c.expected)
        << "content: '" << c.content << "'";
  }
}

TEST_F(MachineIdTest, FallsBackToTheNextCandidate) {
  const std::string second = write("dbus-id", "00112233445566778899aabbccddeeff\n");
  EXPECT_EQ(machineid::getHardwareIDFrom({(dir / "missing").string(), second}), "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(machineid::getHardwareIDFrom({write("broken", "uninitialized\n"), second}),
            "00112233-4455-6677-8899-AABBCCDDEEFF");
  // The first valid file wins.
  EXPECT_EQ(machineid::getHardwareIDFrom({write("first", "ffffffffffffffffffffffffffffffff"), second}),
            "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
}

TEST_F(MachineIdTest, ReturnsEmptyWithAWarningWhenNothingIsReadable) {
  const std::string missing = (dir / "missing").string();
  {
    // Scoped to this block so that the count of exactly one event below covers the second call
    // alone.
    testsupport::LogCapture sink;
    EXPECT_EQ(machineid::getHardwareIDFrom({missing, write("empty", "")}), "");
    const auto events = sink.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().level, zl::WARNING);
    EXPECT_NE(events.back().message.find(missing), std::string::npos) << events.back().message;
  }
  testsupport::LogCapture sink;
  EXPECT_EQ(machineid::getHardwareIDFrom({}), "");
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, zl::WARNING);
}

TEST_F(MachineIdTest, ReadsTheMachinesOwnIdentifier) {
  std::string expected;
  // Asking for one path at a time, in order of preference, finds the expected value without
  // relying on getHardwareID's own list.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    expected = machineid::getHardwareIDFrom({path});
    if (!expected.empty()) break;
  }
  if (expected.empty()) GTEST_SKIP() << "this machine has no machine identifier";
  const std::string id = machineid::getHardwareID();
  EXPECT_EQ(id, expected);
  // 32 digits and 4 dashes; stops here on a shorter result, before the indexing below.
  ASSERT_EQ(id.size(), 36u);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
}
