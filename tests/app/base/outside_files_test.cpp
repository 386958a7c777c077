// Folders named with bytes that are not UTF-8 (a home folder named on another system): the
// environment the framework reads, the names the program stores and the names its log shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "AppBaseTestSupport.h"
#include "app/base/OutsideFiles.h"
#include "core/ExecCommand.h"

namespace fs = std::filesystem;
using appbasetest::PrivateHome;
using appbasetest::ScopedEnv;

namespace {

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string childValue(const std::string& variable) {
  std::string out;
  EXPECT_EQ(utils::execCommand("printf %s \"${" + variable + "-unset}\"", &out), 0);
  return out;
}

}  // namespace

// Each folder variable the framework reads, named with a stray 0x80 or the overlong C0 BC and
// tails of several lengths: the program's own value is a name the framework holds that leads to
// the same folder (the home folder and XDG_CONFIG_HOME are made when missing, with their very
// bytes; another missing folder is left unset, so the framework takes its default), the
// framework's home folder is that folder, and a child the program starts gets the user's value.
TEST(OutsideFiles, FoldersFromTheEnvironmentBecomeNamesTheFrameworkHoldsWhileChildrenGetTheUsersOwn) {
  const std::string tail40(40, 'A');
  const struct {
    const char* variable;
    std::string name;
    bool exists;
  } cases[] = {
      {"HOME", "h\x80", true},
      {"HOME", "home \x80 Sommerfest", true},
      {"HOME", "Rechnung\x80-2019/u", true},
      {"HOME", "\x80" + tail40, true},
      {"HOME", "home \xc0\xbc" + tail40, true},
      {"HOME", "new \x80 home/of-a-user", false},
      {"XDG_CONFIG_HOME", "config \x80 Sommerfest", true},
      {"XDG_CONFIG_HOME", "new \xc0\xbc config", false},
      {"XDG_DATA_HOME", "data \xc0\xbc" + tail40, true},
      {"XDG_DATA_HOME", "missing \x80 data", false},
      {"XDG_CACHE_HOME", "cache \x80", true},
      {"TMPDIR", "tmp \x80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.variable << " " << testing::PrintToString(c.name));
    PrivateHome base;
    const std::string path = base.path() + "/" + c.name;
    if (c.exists) fs::create_directories(path);
    ScopedEnv variable(c.variable, path);
    EXPECT_TRUE(outside::holdEnvironment());
    const char* now = std::getenv(c.variable);
    const bool made = c.exists || std::string(c.variable) == "HOME" || std::string(c.variable) == "XDG_CONFIG_HOME";
    if (made) {
      ASSERT_NE(now, nullptr);
      EXPECT_TRUE(outside::keepsBytes(now)) << now;
      EXPECT_TRUE(sameFile(now, path)) << now;
    } else {
      EXPECT_EQ(now, nullptr);
      EXPECT_FALSE(fs::exists(path));
    }
    if (std::string(c.variable) == "HOME")
      EXPECT_TRUE(sameFile(
          juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName().toStdString(), path));
    EXPECT_EQ(childValue(c.variable), path);
  }
}

// A picture picked under such a home is named "~/..." (what a later start reads from any working
// folder); one in another such folder has no name that lasts; a log line shows the folder's own
// path, its bytes that are not UTF-8 as \xHH; under a home with a plain name nothing changes.
TEST(OutsideFiles, AFileUnderSuchAHomeIsNamedSoThatEveryLaterStartFindsIt) {
  PrivateHome base;
  const std::string home = base.path() + "/home \x80 Sommerfest";
  const std::string other = base.path() + "/other \x80";
  fs::create_directories(home + "/Pictures");
  fs::create_directories(other);
  std::ofstream(home + "/Pictures/pic.png") << "picture";
  std::ofstream(other + "/pic.png") << "picture";
  {
    ScopedEnv variable("HOME", home);
    outside::holdEnvironment();
    const juce::File picked = outside::homeFolder().getChildFile("Pictures").getChildFile("pic.png");
    ASSERT_TRUE(picked.existsAsFile());
    EXPECT_EQ(outside::lastingName(picked), "~/Pictures/pic.png");
    EXPECT_EQ(outside::shownName(picked), "~/Pictures/pic.png");
    EXPECT_TRUE(
        sameFile(outside::file("~/Pictures/pic.png").getFullPathName().toStdString(), home + "/Pictures/pic.png"));

    const juce::File elsewhere = outside::folder(other).getChildFile("pic.png");
    ASSERT_TRUE(elsewhere.existsAsFile());
    EXPECT_EQ(outside::lastingName(elsewhere), "");
    EXPECT_EQ(outside::shownName(elsewhere), juce::String(base.path() + "/other \\x80/pic.png"));

    const std::string line = "Session file '" + picked.getFullPathName().toStdString() + "' and '" +
                             elsewhere.getFullPathName().toStdString() + "' read";
    EXPECT_EQ(outside::withFolderNames(line), "Session file '" + base.path() +
                                                  "/home \\x80 Sommerfest/Pictures/pic.png' and '" + base.path() +
                                                  "/other \\x80/pic.png' read");
    EXPECT_EQ(outside::parentFolder(outside::homeFolder()).getFullPathName().toStdString(), base.path());
  }
  const juce::File plain = outside::file("~/other.png");
  EXPECT_EQ(plain.getFullPathName().toStdString(), base.path() + "/other.png");
  EXPECT_EQ(outside::lastingName(plain).toStdString(), base.path() + "/other.png");
}
