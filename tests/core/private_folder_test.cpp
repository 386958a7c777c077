#include "core/PrivateFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

class PrivateFolderTest : public ::testing::Test {
 protected:
  std::string errorOf(const fs::path& path) {
    return testsupport::errorText([&] { utils::ensurePrivateFolder(path.string()); });
  }

  testsupport::TempDir temp{"private"};
  const fs::path dir = temp.path();
};

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

TEST_F(PrivateFolderTest, CreatesMissingFoldersForOurEyesOnly) {
  const fs::path target = dir / "zolva" / "marwen";
  utils::ensurePrivateFolder(target.string() + "/");
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(modeOf(dir / "zolva"), 0700u);
  EXPECT_EQ(modeOf(target), 0700u);
  // Our own folder is accepted again, whatever its mode.
  ::chmod(target.c_str(), 0755);
  EXPECT_EQ(errorOf(target), "(no error)");
  EXPECT_EQ(modeOf(target), 0755u);
}

TEST_F(PrivateFolderTest, RefusesWhatIsNoFolder) {
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(errorOf(dir / "file"), "Folder '" + (dir / "file").string() + "' is not a folder");
  EXPECT_EQ(errorOf(dir / "file" / "sub"), "Folder '" + (dir / "file").string() + "' is not a folder");

  // A link, even to a folder of ours, could be re-pointed by whoever made it.
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(errorOf(dir / "link"), "Folder '" + (dir / "link").string() + "' is not a folder");
  if (::geteuid() != 0) {
    EXPECT_EQ(errorOf(dir / "link" / "sub"), "Folder '" + (dir / "link").string() + "' is not a folder");
    return;
  }
  // On the way, a link of root's is trusted like any part of the system.
  EXPECT_EQ(errorOf(dir / "link" / "sub"), "(no error)");
  EXPECT_TRUE(fs::is_directory(dir / "real" / "sub"));

  // Another user's link on the way is not, seen by that user too: the same folders given to
  // "nobody", checked by a thread that acts as nobody.
  const uid_t nobody = 65534;
  const fs::path theirs = dir / "theirs";
  fs::create_directories(theirs / "real");
  fs::create_directory_symlink(theirs / "real", theirs / "link");
  for (const fs::path& p : {theirs, theirs / "real"}) ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::lchown((theirs / "link").c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);  // passable for nobody, as /tmp is
  testsupport::runUnprivileged([&] {
    EXPECT_EQ(errorOf(theirs / "link" / "sub"), "Folder '" + (theirs / "link").string() + "' is not a folder");
    EXPECT_FALSE(fs::exists(theirs / "real" / "sub"));
  });
}

TEST_F(PrivateFolderTest, RefusesAFolderOwnedByAnotherUser) {
  // A folder of root's is another user's for anyone else (as root, a thread that acts as nobody).
  testsupport::runUnprivileged([&] { EXPECT_EQ(errorOf("/usr"), "Folder '/usr' is owned by another user"); });
  if (::geteuid() != 0) return;  // without the right to give a folder away
  const uid_t nobody = 65534;
  fs::create_directories(dir / "theirs" / "inner");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), nobody, nobody), 0);
  EXPECT_EQ(errorOf(dir / "theirs"), "Folder '" + (dir / "theirs").string() + "' is owned by another user");
  // Also on the way to a folder of ours: its owner could swap what lies inside.
  EXPECT_EQ(errorOf(dir / "theirs" / "inner"), "Folder '" + (dir / "theirs").string() + "' is owned by another user");
  EXPECT_EQ(errorOf(dir / "theirs" / "new"), "Folder '" + (dir / "theirs").string() + "' is owned by another user");
}

TEST_F(PrivateFolderTest, ReportsAFolderThatCannotBeCreated) {
  // Nobody may make a folder in /proc, root included.
  const std::string error = errorOf("/proc/zhp-private-folder-test");
  EXPECT_EQ(error.rfind("Folder '/proc/zhp-private-folder-test' could not be created: ", 0), 0u) << error;
  // A folder the user may not write into, for an unprivileged user (as root: a thread acting as nobody).
  const fs::path closed = dir / "closed";
  fs::create_directory(closed);
  ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(closed.c_str(), 65534, 65534), 0);
  }
  testsupport::runUnprivileged([&] {
    const std::string denied = errorOf(closed / "sub");
    EXPECT_EQ(denied, "Folder '" + (closed / "sub").string() + "' could not be created: Permission denied");
  });
}
