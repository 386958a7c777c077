/*
 * Checks a shell command runner, the environment its commands see, two builders of config paths
 * and a version record. The cases run real commands and change this process's own environment, so
 * they share state: the path cases put their variables back through a scoped override, while the
 * command case sets and finally unsets its variable by hand. A command reports by two routes, the
 * captured text and the wait status, and the version case uses the same runner to ask git for the
 * current commit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ChildEnvironment.h"
#include "core/ConfigPath.h"
#include "core/ExecCommand.h"
#include "core/version.h"
#include "support/TestSupport.h"

namespace {

// Sets or unsets an environment variable for the life of the object.
class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value) : m_name(name) {
    // Copied before the variable changes, since setenv and unsetenv may invalidate the text getenv
    // points to.
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* m_name;
  // No value means the variable was unset, which the destructor restores as unset and not as
  // empty.
  std::optional<std::string> m_old;
};

}  // namespace

TEST(ExecCommand, AppendsOutputAndReturnsWaitStatus) {
  std::string out = "x";
  EXPECT_EQ(utils::execCommand("printf 'one\\ntwo\\n'", &out), 0);
  EXPECT_EQ(out, "xone\ntwo\n");
  // The wait status carries the exit code in its second byte: exit 1 gives 1 * 256 = 256, exit 3
  // gives 768.
  EXPECT_EQ(utils::execCommand("exit 1"), 256);
  EXPECT_EQ(utils::execCommand("exit 3", &out), 3 * 256);
  EXPECT_EQ(out, "xone\ntwo\n");
}

TEST(ExecCommand, NullOutputStillRunsTheCommand) {
  const testsupport::TempDir dir("exectest");
  const std::string marker = dir.file("ran");
  // With no text to compare, the marker file is the proof that the command ran.
  EXPECT_EQ(utils::execCommand("echo hidden; touch '" + marker + "'", nullptr), 0);
  EXPECT_EQ(utils::execCommand("test -f '" + marker + "'"), 0);
  std::string large;
  EXPECT_EQ(utils::execCommand("head -c 20000 /dev/zero | tr '\\0' a", &large), 0);
  EXPECT_EQ(large, std::string(20000, 'a'));
}

// A value the program set for itself alone: the command gets the one from before (also "unset"),
// until something else sets the variable again.
TEST(ExecCommand, TheCommandGetsTheValueAVariableHeldBeforeTheProgramSetItForItself) {
  for (const std::optional<std::string>& before :
       {std::optional<std::string>("/home/user \x80"), std::optional<std::string>()}) {
    if (before)
      ::setenv("ZHP_CHILD_TEST", before->c_str(), 1);
    else
      ::unsetenv("ZHP_CHILD_TEST");
    utils::setForThisProcessOnly("ZHP_CHILD_TEST", "/proc/self/fd/9");
    EXPECT_STREQ(std::getenv("ZHP_CHILD_TEST"), "/proc/self/fd/9");
    std::string out;
    // The shell's ${NAME-unset} falls back only when the variable is absent, not when it is empty,
    // so the two states stay distinct.
    EXPECT_EQ(utils::execCommand("printf %s \"${ZHP_CHILD_TEST-unset}\"", &out), 0);
    EXPECT_EQ(out, before.value_or("unset"));
  }
  ::setenv("ZHP_CHILD_TEST", "later", 1);
  std::string out;
  EXPECT_EQ(utils::execCommand("printf %s \"$ZHP_CHILD_TEST\"", &out), 0);
  EXPECT_EQ(out, "later");
  ::unsetenv("ZHP_CHILD_TEST");
}

TEST(ConfigPath, ComposesFromEnvironmentOrDefault) {
  struct Case {
    std::optional<std::string> env;
    std::string name;
    std::string expected;
  };
  // An unset variable selects the default folder, but an empty one counts as given: the name then
  // comes back alone. A trailing slash is not doubled.
  const std::vector<Case> cases{
      {std::nullopt, "", "/opt/zolva/marwen_filters"},
      {std::nullopt, "state.json", "/opt/zolva/marwen_filters/state.json"},
      {"/tmp/f", "", "/tmp/f"},
      {"/tmp/f", "state.json", "/tmp/f/state.json"},
      {"/tmp/f/", "state.json", "/tmp/f/state.json"},
      {"", "state.json", "state.json"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EnvOverride env("MARWEN_FILTERS_DIR", c.env);
    EXPECT_EQ(util::getFilterAndStatePath(c.name), c.expected) << c.env.value_or("<unset>") << " " << c.name;
  }
  {
    EnvOverride env("MARWEN_CONFIG_DIR", std::nullopt);
    EXPECT_EQ(util::getConfigPath("a.json"), "/opt/zolva/marwen/config/a.json");
  }
  EnvOverride env("MARWEN_CONFIG_DIR", std::string("/tmp/c"));
  EXPECT_EQ(util::getConfigPath("a.json"), "/tmp/c/a.json");
}

TEST(ConfigPath, RefusesNamesWithPathElements) {
  EnvOverride env("MARWEN_CONFIG_DIR", std::string("/tmp/c"));
  for (const std::string name : {"a/b.json", "/etc/passwd", "dir/"}) {
    try {
      util::getConfigPath(name);
      ADD_FAILURE() << "accepted " << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "File name contains path elements: " + name);
    }
    EXPECT_THROW(util::getFilterAndStatePath(name), std::runtime_error);
  }
}

TEST(Version, RecordAndDisplay) {
  const auto& v = version::Belmot_Processor();
  EXPECT_EQ(v.version, "1.7.13");
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 7);
  EXPECT_EQ(v.patch, 13);
  EXPECT_EQ(v.commit.size(), 40u);
  EXPECT_TRUE(v.release);
  EXPECT_EQ(v.toString(), v.dirty ? "1.7.13 (dirty)" : "1.7.13");
  // The commit is read when the program is built, so it is the commit the tree is at now.
  std::string head;
  const char* source = std::getenv("ZHP_SOURCE_DIR");
  if (source != nullptr && utils::execCommand(std::string("git -C '") + source + "' rev-parse HEAD", &head) == 0) {
    // git ends its output with a newline, which the record lacks.
    EXPECT_EQ(v.commit + "\n", head);
  }

  version::Belmot_Processor_version dev = v;
  dev.release = false;
  dev.dirty = true;
  dev.commit = "0123456789abcdef0123456789abcdef01234567";
  // Outside a release the text gains the first ten characters of the commit.
  EXPECT_EQ(dev.toString(), "1.7.13 0123456789 (dirty)");
}
