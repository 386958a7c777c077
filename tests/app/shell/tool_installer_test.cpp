// The calibration tool's download and installation against a local server that plays the maker's
// (calibration_server.py: archives, signatures and installer stubs made with its own key).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <juce_events/juce_events.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CalibrationServer.h"
#include "app/calibration/ToolInstaller.h"
#include "support/TestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using calibration::Progress;
using calibration::ToolInstaller;
using Clock = std::chrono::steady_clock;
using Server = testsupport::CalibrationServer;

// Counts whole lines equal to wanted. A file that does not exist yet gives 0, so the request log
// can be asked before the server has written it.
int countLines(const fs::path& file, const std::string& wanted) {
  std::ifstream in(file);
  int count = 0;
  for (std::string line; std::getline(in, line);)
    if (line == wanted) ++count;
  return count;
}

// A missing file gives an empty list, which callers must tell from a short one by checking the
// size before they index.
std::vector<std::string> readLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The folder test comes first because fs::is_empty throws for a path that does not exist.
bool isEmptyFolder(const fs::path& folder) { return fs::is_directory(folder) && fs::is_empty(folder); }

class ToolInstallerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_home = new testsupport::TempDir("zhp-installer");
    // Fixed for the whole suite: no environment changes while threads run.
    setenv("XDG_DATA_HOME", (s_home->path() / "data").c_str(), 1);
    setenv("ZHP_TEST_INSTALL_RECORD", (s_home->path() / "record").c_str(), 1);
    fs::create_directories(s_home->path() / "served");
    s_server = new Server;
    std::string script = std::string(ZHP_SOURCE_DIR) + "/tests/app/shell/calibration_server.py";
    // A server that does not start is no failure here: its reason stays in s_why, and SetUp skips
    // the tests while the port is 0.
    if (!s_server->start(script, (s_home->path() / "served").string(), s_why)) return;
    std::string why;
    // The server's key goes through the same variable a user would set, is parsed into s_key, and
    // the variable is removed again, so the tests pass the key through their options instead.
    setenv("ZHP_CALIBRATION_TOOL_KEY", s_server->keyText.c_str(), 1);
    s_keyOk = calibration::signingKey("", s_key, why);
    unsetenv("ZHP_CALIBRATION_TOOL_KEY");
  }
  static void TearDownTestSuite() {
    // The server goes before the folder, because it serves from a directory inside it.
    delete s_server;
    delete s_home;
    s_server = nullptr;
    s_home = nullptr;
  }

  // Clears what an earlier test installed, recorded or left in the temporary folder. The request
  // log is kept, so tests that count requests must compare with a count taken before.
  void SetUp() override {
    if (s_server->port == 0) GTEST_SKIP() << s_why;
    ASSERT_TRUE(s_keyOk);
    std::error_code ignored;
    fs::remove_all(s_home->path() / "data", ignored);
    fs::remove(s_home->path() / "record", ignored);
    fs::remove_all(tmpBase(), ignored);
    fs::create_directories(tmpBase());
  }

  static fs::path tmpBase() { return s_home->path() / "tmp"; }
  static fs::path record() { return s_home->path() / "record"; }
  static fs::path requests() { return s_home->path() / "served" / "requests.log"; }
  // The name is appended without a separator, so installFolder must end with a slash.
  static std::string toolPath() { return calibration::installFolder() + "ZolvaHarth"; }
  // The first part of the path picks how the server behaves; the archive's name is the same for
  // every case.
  static std::string url(const std::string& which) {
    return "http://127.0.0.1:" + std::to_string(s_server->port) + "/" + which + "/zolvaharth-latest.zip";
  }

  // Keeps temporary files below the suite's own folder, where leftovers can be seen. Bounds not
  // set here keep the installer's defaults.
  ToolInstaller::Options options(const std::string& which) {
    ToolInstaller::Options o;
    o.url = url(which);
    o.key = s_key;
    o.temporaryBase = tmpBase().string();
    o.toolPath = toolPath();
    o.installerTimeout = std::chrono::seconds(60);
    return o;
  }

  // Runs the framework's message loop until the attempt has reported its end (bounded).
  bool waitFinished(std::atomic<int>& calls, std::chrono::seconds bound = std::chrono::seconds(60)) {
    // The message loop runs on this thread in slices of 20 ms, since the end of an attempt is
    // reported through it. It returns at once when calls is not 0, so a counter used again must be
    // reset first.
    auto deadline = Clock::now() + bound;
    while (calls.load() == 0 && Clock::now() < deadline) juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    return calls.load() > 0;
  }

  juce::ScopedJuceInitialiser_GUI m_juce;
  static testsupport::TempDir* s_home;
  static Server* s_server;
  static calibration::PublicKey s_key;
  static bool s_keyOk;
  static std::string s_why;
};

testsupport::TempDir* ToolInstallerTest::s_home = nullptr;
Server* ToolInstallerTest::s_server = nullptr;
calibration::PublicKey ToolInstallerTest::s_key{};
bool ToolInstallerTest::s_keyOk = false;
std::string ToolInstallerTest::s_why;

TEST_F(ToolInstallerTest, InstallsOnceWithTheFourArgumentsAndCleansUp) {
  ToolInstaller installer;
  std::atomic<int> calls{0};
  std::atomic<bool> result{false};
  auto finished = [&](bool ok) {
    // The result is stored before the count goes up, so whoever sees calls above 0 reads the
    // result of that attempt.
    result = ok;
    ++calls;
  };
  // The log is shared by the whole suite, so the check below is for one more request than now, not
  // for exactly one.
  int before = countLines(requests(), "/good/zolvaharth-latest.zip");
  ASSERT_TRUE(installer.start(options("good"), finished));
  // A second "OK" while the first attempt runs starts nothing.
  EXPECT_FALSE(installer.start(options("good"), finished));
  ASSERT_TRUE(waitFinished(calls));
  // Runs the loop a little longer, so that a second report of the end would arrive and be counted
  // before the check for exactly one.
  juce::MessageManager::getInstance()->runDispatchLoopUntil(50);

  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(result.load()) << installer.progress().error;
  EXPECT_EQ(countLines(requests(), "/good/zolvaharth-latest.zip"), before + 1);
  auto lines = readLines(record());
  // One path, whose last part is the unpacked folder, and the four arguments after it.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(fs::path(lines[0]).filename(), "unpacked");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"--accept-licenses", "--accept-messages", "--confirm-command", "install"}));
  EXPECT_TRUE(fs::exists(toolPath()));
  EXPECT_EQ(toolPath(), (s_home->path() / "data" / "zolva" / "harth" / "ZolvaHarth").string());
  EXPECT_TRUE(isEmptyFolder(tmpBase()));
  int spinner = 0;
  EXPECT_EQ(calibration::progressText(installer.progress(), spinner),
            "Successfully installed, starting Zolva Harth calibration tool...");
  EXPECT_FALSE(installer.running());

  // Once ended, a new attempt may start.
  calls = 0;
  // The same installer is used again, which works only once running is false.
  ASSERT_TRUE(installer.start(options("nolength"), finished));
  ASSERT_TRUE(waitFinished(calls));
  EXPECT_TRUE(result.load()) << installer.progress().error;
}

// One archive or server behaviour that must end in an error. The text is searched for within the
// error line, so the rest of that line may vary.
struct RefusalCase {
  const char* which;
  const char* why;     // part of the error line
  bool installerRuns;  // the stub ran (and failed) rather than nothing being run
};

TEST_F(ToolInstallerTest, RefusesAndRunsNothingUnsafe) {
  // The byte limits are powers of two: 67108864 is 64 MiB and 268435456 is 256 MiB, both defaults,
  // while 4194304 is the 4 MiB set for its case below.
  const RefusalCase cases[] = {
      {"tampered", "signature does not match", false},
      {"badsig", "signature does not match", false},
      {"shortsig", "63 bytes", false},
      {"nosig", "the signature: the server answered HTTP status 404", false},
      {"noarchive", "the archive: the server answered HTTP status 404", false},
      {"notzip", "not a zip archive", false},
      {"dotdot", "leaves the archive's folder", false},
      {"absolute", "absolute path", false},
      {"symlink", "symbolic link", false},
      {"nobundle", "not an installer bundle", false},
      {"oversize", "larger than", false},
      {"huge", "the archive is larger than 67108864 bytes", false},
      {"drip", "the archive: the download stalled (fewer than 1024 bytes a second over 2 s)", false},
      {"bomb", "the archive unpacks to more than 268435456 bytes", false},
      {"liar", "the archive unpacks to more than 4194304 bytes", false},
      {"redirect", "which is not HTTPS", false},
      {"exit3", "exited with code 3", true},
      {"killed", "ended by signal 9", true},
      {"hang", "did not finish within", true},
      {"notool", "left no calibration tool", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    std::error_code ignored;
    // SetUp runs once for the whole table, so the record and the installed data are removed for
    // each case; a record left by one case would look like a run in the next.
    fs::remove(record(), ignored);
    fs::remove_all(s_home->path() / "data", ignored);
    const std::string which = c.which;
    auto o = options(which);
    // The program's own bounds where the case is about them.
    if (which != "huge") o.maxArchiveBytes = 1 << 20;
    // Far below the usual 60 s, so the installer that never ends is given up quickly.
    if (which == "hang") o.installerTimeout = std::chrono::milliseconds(500);
    // This is the 2 s named in the expected error; the rate of 1024 bytes a second is the
    // installer's default.
    if (which == "drip") o.slowWindow = std::chrono::seconds(2);
    // 4 << 20 is 4194304, the number the expected error names.
    if (which == "liar") o.maxUnpackedBytes = 4 << 20;
    const auto began = Clock::now();
    ToolInstaller installer;
    std::atomic<int> calls{0};
    // Starts as true, so the check for false passes only if the callback has set it.
    std::atomic<bool> result{true};
    ASSERT_TRUE(installer.start(o, [&](bool ok) {
      result = ok;
      ++calls;
    }));
    ASSERT_TRUE(waitFinished(calls));
    EXPECT_FALSE(result.load());
    auto progress = installer.progress();
    // Refused within the bounds: no more of the archive than allowed, a stall seen in its window.
    EXPECT_LE(progress.received, o.maxArchiveBytes);
    if (which == "drip") {
      // Leaves the 2 s window some slack, yet is far below the 60 s that waitFinished would allow.
      EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
    }
    EXPECT_EQ(progress.phase, Progress::Phase::failed);
    EXPECT_NE(progress.error.find(c.why), std::string::npos) << progress.error;
    int spinner = 0;
    EXPECT_EQ(calibration::progressText(progress, spinner), "Error occured during download: " + progress.error);
    // The stub writes the record, so the file's presence tells an installer that ran and failed
    // from an archive refused before anything was run.
    EXPECT_EQ(fs::exists(record()), c.installerRuns);
    EXPECT_FALSE(fs::exists(toolPath()));
    EXPECT_TRUE(isEmptyFolder(tmpBase()));
  }
  // The absolute entry names a path outside the temporary folder, which the check for an empty
  // folder would not notice.
  EXPECT_FALSE(fs::exists("/tmp/zhp-absolute-entry"));
}

TEST_F(ToolInstallerTest, RefusesAddressesBeforeAnyTraffic) {
  const std::pair<std::string, const char*> cases[] = {
      {"http://192.0.2.1/public/zolvaharth-latest.zip", "plain HTTP to a remote host"},
      {"http://example.invalid/zolvaharth-latest.zip", "plain HTTP to a remote host"},
      {"file:///etc/passwd", "neither HTTPS nor HTTP"},
      {"ftp://127.0.0.1/zolvaharth-latest.zip", "neither HTTPS nor HTTP"},
      {"not a url", "not a valid URL"},
  };
  for (const auto& [address, why] : cases) {
    SCOPED_TRACE(address);
    auto o = options("good");
    o.url = address;
    ToolInstaller installer;
    std::atomic<int> calls{0};
    // The start itself succeeds; the address is refused within the attempt and reported through
    // the callback and the error line.
    ASSERT_TRUE(installer.start(o, [&](bool) { ++calls; }));
    ASSERT_TRUE(waitFinished(calls));
    EXPECT_NE(installer.progress().error.find(why), std::string::npos) << installer.progress().error;
    EXPECT_TRUE(isEmptyFolder(tmpBase()));
  }
}

TEST_F(ToolInstallerTest, DestructionReturnsPromptlyFromASilentOrSlowServer) {
  for (const char* which : {"silent", "slow"}) {
    SCOPED_TRACE(which);
    // Held by pointer so that the destructor can be run and timed in the middle of a transfer.
    auto installer = std::make_unique<ToolInstaller>();
    std::atomic<int> calls{0};
    ASSERT_TRUE(installer->start(options(which), [&](bool) { ++calls; }));
    // Readers on another thread while the transfer runs.
    std::atomic<bool> stop{false};
    // Calls both readers without pause while the transfer writes its progress. It uses the
    // installer, so it must be joined before the reset below.
    std::thread reader([&] {
      int spinner = 0;
      while (!stop.load()) {
        calibration::progressText(installer->progress(), spinner);
        installer->running();
      }
    });
    // Waits until the transfer is really under way: for the silent server until the signature's
    // request is logged, for the slow one until bytes have arrived. Destroying it earlier would
    // not test a blocked transfer.
    bool started;
    if (std::string(which) == "silent")
      started =
          testsupport::eventually([&] { return countLines(requests(), "/silent/zolvaharth-latest.zip.sig") > 0; });
    else
      started = testsupport::eventually([&] {
        // One copy, so that the phase and the byte count belong to the same moment.
        auto p = installer->progress();
        return p.phase == Progress::Phase::downloading && p.received > 0;
      });
    // Stopped and joined before the assertion, which returns from the test when it fails;
    // destroying a thread that is still joinable would end the process.
    stop = true;
    reader.join();
    ASSERT_TRUE(started);
    if (std::string(which) == "slow") {
      int spinner = 0;
      auto text = calibration::progressText(installer->progress(), spinner);
      // A result of 0 from rfind with position 0 means that the text starts so: less than one
      // percent has arrived.
      EXPECT_EQ(text.rfind("Downloading... 0.", 0), 0u) << text;
    }
    auto begin = Clock::now();
    installer.reset();
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2));
    // Gives a report still queued at destruction the chance to run; the count must stay 0, as the
    // callback's owner may be gone by then.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(isEmptyFolder(tmpBase()));
  }
}

TEST(ToolInstallerText, ProgressLines) {
  struct Case {
    std::int64_t received, total;
    const char* text;
  };
  // The percentage is cut, not rounded: 1234567 of 10000000 is 12.34567 and shows as 12.34. A
  // total of 0 or -1 gives no percentage at all.
  const Case downloading[] = {
      {0, 1000, "Downloading... 0.00%"},
      {1000, 1000, "Downloading... 100.00%"},
      {1234567, 10000000, "Downloading... 12.34%"},
      {999, 1000, "Downloading... 99.90%"},
      {5, -1, "Downloading..."},
      {5, 0, "Downloading..."},
  };
  for (const auto& c : downloading) {
    Progress p;
    p.phase = Progress::Phase::downloading;
    p.received = c.received;
    p.total = c.total;
    // Any value but 0 would do: a downloading line must set the spinner back, so that the
    // installing phase starts its animation from the beginning.
    int spinner = 7;
    EXPECT_EQ(calibration::progressText(p, spinner), c.text);
    EXPECT_EQ(spinner, 0);
  }
  Progress installing;
  installing.phase = Progress::Phase::installing;
  int spinner = 0;
  std::string seen;
  // Each call moves the spinner on by one, and the last character of the line is the frame it
  // shows.
  for (int tick = 1; tick <= 20; ++tick) seen += calibration::progressText(installing, spinner).back();
  // Ticks 1 to 5 show the backslash, 6 to 10 the bar, 11 to 15 the slash and 16 to 19 the dash;
  // tick 20 begins again with the backslash.
  EXPECT_EQ(seen, "\\\\\\\\\\|||||/////----\\");
}

TEST(ToolInstallerText, LoopbackHostsAndKeys) {
  const std::pair<const char*, bool> hosts[] = {
      {"127.0.0.1", true},  {"127.255.0.9", true},
      {"localhost", true},  {"LOCALHOST", true},
      {"[::1]", true},      {"::1", true},
      {"128.0.0.1", false}, {"10.0.0.1", false},
      {"[::2]", false},     {"localhost.example.invalid", false},
      {"", false},
  };
  for (const auto& [host, loopback] : hosts) EXPECT_EQ(calibration::isLoopbackHost(host), loopback) << host;

  // The variable takes precedence over the argument, so it must be unset for the argument to be
  // tested.
  unsetenv("ZHP_CALIBRATION_TOOL_KEY");
  calibration::PublicKey builtIn{}, chosen{};
  std::string why;
  ASSERT_TRUE(calibration::signingKey("", builtIn, why));
  // 64 hex digits give 32 bytes, two digits to a byte, so the first byte is 0xaa.
  const std::string other(64, 'a');
  ASSERT_TRUE(calibration::signingKey(other, chosen, why));
  EXPECT_EQ(chosen[0], 0xaa);
  EXPECT_NE(chosen, builtIn);
  // A setting that is no key is refused, not replaced by the built-in key.
  EXPECT_FALSE(calibration::signingKey("abc", chosen, why));
  EXPECT_NE(why.find("setting"), std::string::npos);
  setenv("ZHP_CALIBRATION_TOOL_KEY", std::string(64, 'b').c_str(), 1);
  ASSERT_TRUE(calibration::signingKey(other, chosen, why));
  // The argument still holds the a digits; 0xbb shows that the variable won.
  EXPECT_EQ(chosen[0], 0xbb);
  setenv("ZHP_CALIBRATION_TOOL_KEY", "zz", 1);
  // A malformed variable is an error as well and does not fall back to another key.
  EXPECT_FALSE(calibration::signingKey("", chosen, why));
  unsetenv("ZHP_CALIBRATION_TOOL_KEY");

  setenv("ZHP_CALIBRATION_TOOL_URL", "http://127.0.0.1:9/x.zip", 1);
  EXPECT_EQ(calibration::downloadUrl(), "http://127.0.0.1:9/x.zip");
  unsetenv("ZHP_CALIBRATION_TOOL_URL");
  // Found at position 0, so without the variable the address starts with HTTPS.
  EXPECT_EQ(calibration::downloadUrl().find("https://"), 0u);
  EXPECT_NE(calibration::downloadUrl().find(".invalid/public/belmot/release/macos/zolvaharth-latest.zip"),
            std::string::npos);
}

}  // namespace
