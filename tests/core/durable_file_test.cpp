// The durable file writer: replacing, creating, the in-place fallback and the clean-up of what
// killed writers leave behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/DurableFile.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using testsupport::errorText;
using testsupport::readText;
using testsupport::TempDir;
using utils::FileWrite;
using utils::FileWriteOptions;

namespace {

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A process id that surely belongs to no running process: a child that has ended and been reaped.
pid_t endedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

}  // namespace

TEST(DurableFile, ReplacesOrCreatesAndLeavesOnlyTheFile) {
  TempDir dir;
  const std::string path = dir.file("f.json");
  struct Case {
    const char* what;
    bool existing;
    bool createOnly;
    std::string expected;
    FileWrite outcome;
  };
  for (const Case& c : std::vector<Case>{{"new file", false, false, "new", FileWrite::Replaced},
                                         {"replacement", true, false, "new", FileWrite::Replaced},
                                         {"creation", false, true, "new", FileWrite::Replaced},
                                         {"creation over a file", true, true, "old content", FileWrite::Kept}}) {
    SCOPED_TRACE(c.what);
    fs::remove(path);
    if (c.existing) writeText(path, "old content");
    FileWriteOptions options;
    options.createOnly = c.createOnly;
    EXPECT_EQ(utils::writeFileDurably(path, "new", options), c.outcome);
    EXPECT_EQ(readText(path), c.expected);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"f.json"});
  }
}

TEST(DurableFile, KeepsPermissionsAndWritesThroughALink) {
  TempDir dir;
  const std::string real = dir.file("real.json");
  const std::string link = dir.file("link.json");
  writeText(real, "old");
  ::chmod(real.c_str(), 0600);
  fs::create_symlink("real.json", link);

  utils::writeFileDurably(link, "new");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readText(real), "new");
  EXPECT_EQ(modeOf(real), 0600u);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link.json", "real.json"}));
}

TEST(DurableFile, FailureNamesTheStepAndLeavesTheOldFile) {
  TempDir dir;
  const std::string missingFolder = dir.file("absent/f.json");
  EXPECT_EQ(errorText([&] { utils::writeFileDurably(missingFolder, "x"); }),
            "Could not create a temporary file for '" + missingFolder + "': No such file or directory");

  // A folder where the file should be: the rename fails, the temporary file goes again.
  const std::string folder = dir.file("taken");
  fs::create_directory(folder);
  writeText(folder + "/inside", "kept");
  EXPECT_EQ(errorText([&] { utils::writeFileDurably(folder, "x"); }),
            "Could not replace '" + folder + "': Is a directory");
  EXPECT_EQ(readText(folder + "/inside"), "kept");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"taken"});
}

// A writable file in a folder that refuses new files: the durable path cannot work, so with the
// fallback the file itself is rewritten (and cut to the new length); without it nothing changes.
TEST(DurableFile, RewritesInPlaceOnlyWhenAskedAndTheFolderRefuses) {
  TempDir dir;
  const std::string path = dir.file("f.json");
  writeText(path, "a much longer old content");
  ::chmod(path.c_str(), 0666);
  ::chmod(dir.path().c_str(), 0555);

  testsupport::runUnprivileged([&] {
    EXPECT_EQ(errorText([&] { utils::writeFileDurably(path, "new"); }),
              "Could not create a temporary file for '" + path + "': Permission denied");
    EXPECT_EQ(readText(path), "a much longer old content");

    FileWriteOptions options;
    options.rewriteInPlaceIfFolderRefuses = true;
    EXPECT_EQ(utils::writeFileDurably(path, "new", options), FileWrite::RewrittenInPlace);
    EXPECT_EQ(readText(path), "new");
    // A file that does not exist cannot be rewritten where it is.
    EXPECT_EQ(errorText([&] { utils::writeFileDurably(dir.file("other.json"), "x", options); }),
              "Could not create a temporary file for '" + dir.file("other.json") + "': Permission denied");
  });
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"f.json"});
}

TEST(DurableFile, RemovesOnlyTemporariesOfEndedWritersOfThatFile) {
  TempDir dir;
  const std::string path = dir.file("p.json");
  writeText(path, "{}");
  const std::string dead = std::to_string(endedProcess());
  const std::string alive = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  const std::vector<std::string> stale{".p.json.tmp-" + dead + "-0", ".p.json.tmp-" + dead + "-17"};
  const std::vector<std::string> kept{
      ".p.json.tmp-" + alive + "-3",   // a writer that still runs
      ".p.json.tmp-" + own + "-4",     // this process may be writing right now
      ".q.json.tmp-" + dead + "-0",    // another document's
      ".p.json.tmp-" + dead + "-x",    // not a name the writer makes
      ".p.json.tmp-" + dead,           // nor this
      "p.json.tmp-" + dead + "-0",     // nor this
      ".p.json.tmp-" + dead + "-1-2",  // nor this
  };
  for (const auto& name : stale) writeText(dir.file(name), "partial");
  for (const auto& name : kept) writeText(dir.file(name), "partial");

  EXPECT_EQ(utils::removeStaleTemporaries(path), stale.size());
  std::vector<std::string> expected = kept;
  expected.push_back("p.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
  EXPECT_EQ(utils::removeStaleTemporaries(dir.file("absent/p.json")), 0u);
}

// A writer that opens the temporary file by name: what it wrote replaces the file, its exception
// leaves the old file and no temporary, and a read-only file stays read-only yet can be replaced.
TEST(DurableFile, WritersThatFillTheFileByName) {
  TempDir dir;
  const std::string path = dir.file("slot.bin");
  writeText(path, "old");
  ::chmod(path.c_str(), 0400);

  EXPECT_EQ(errorText([&] {
              utils::writeFileDurablyWith(path, [](const std::string& file) {
                writeText(file, "partial");
                throw std::runtime_error("serialiser failed");
              });
            }),
            "serialiser failed");
  EXPECT_EQ(readText(path), "old");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"slot.bin"});

  ::chmod(dir.path().c_str(), 0777);  // the unprivileged writer makes its temporary file there
  testsupport::runUnprivileged([&] {
    std::string given;
    EXPECT_EQ(utils::writeFileDurablyWith(path,
                                          [&](const std::string& file) {
                                            given = file;
                                            std::ofstream out(file, std::ios::binary | std::ios::trunc);
                                            out << "new";
                                          }),
              FileWrite::Replaced);
    EXPECT_NE(given, path);
    EXPECT_EQ(fs::path(given).parent_path(), fs::path(path).parent_path());
  });
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(readText(path), "new");
  EXPECT_EQ(modeOf(path), 0400u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"slot.bin"});
}
