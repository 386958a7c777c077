// Initialisation, the last error and the diagnostics sink of the flat interface.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/Errors.h"
#include "cloud/Frame.h"
#include "cloud/zc.h"

namespace {

// Exercises the process-wide state behind the flat interface: whether the library is initialised,
// the certificate, the last error and the log sink. Since that state outlives a single test, the
// fixture terminates the library after each one, and the tests put back what else they change.
// Failures are checked twice, by the returned code and by the text this helper reads back. Log
// lines travel from the client through a plain function pointer into SinkCapture's static list,
// from which the tests take copies.
std::string lastError() {
  char buffer[1024];
  zc_last_errmsg(buffer, sizeof buffer);
  return buffer;
}

// Collects what the client logs while it exists; silences the client afterwards.
class SinkCapture {
 public:
  explicit SinkCapture(log_level level) {
    // Records left by an earlier capture are cleared before the sink is installed. A message from
    // another thread waits on this lock until the set-up is done.
    std::lock_guard<std::mutex> lock(mutex());
    records().clear();
    EXPECT_EQ(zc_log_set_callback(level, &SinkCapture::sink), ZC_RESULT_SUCCESS);
  }
  // Quiet is the level that may be set without a function, so this both stops the logging and
  // drops the pointer to sink.
  ~SinkCapture() { zc_log_set_callback(ZC_LOG_QUIET, nullptr); }
  std::vector<std::pair<log_level, std::string>> taken() {
    // The copy is made under the lock, so the test can look through it while the client goes on
    // logging.
    std::lock_guard<std::mutex> lock(mutex());
    return records();
  }

 private:
  // The callback type has no argument for user data, so sink cannot know an object and the records
  // must be static. Two captures alive at once would share one list, and the first to be destroyed
  // would silence the other.
  static void sink(log_level level, const char* message) {
    std::lock_guard<std::mutex> lock(mutex());
    records().emplace_back(level, message);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<log_level, std::string>>& records() {
    static std::vector<std::pair<log_level, std::string>> r;
    return r;
  }
};

class Frame : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early. Without it the next test's zc_initialize would
  // be refused because the library is still initialised.
  void TearDown() override { zc_terminate(); }
};

TEST_F(Frame, ClientIdAndVersionAreChecked) {
  // 255 characters is the longest length accepted and 256 the first refused. The table keeps
  // pointers into both strings, so they have to outlive it.
  const std::string longest(255, 'a');
  const std::string tooLong(256, 'a');
  struct Case {
    const char* id;
    const char* version;
    zc_result_enum code;
    std::string text;
  };
  // Both tails begin with the quote that closes the echoed value, so the row for "my app" expects:
  // Client id: "my app" has incorrect syntax, and so on.
  const std::string semverTail =
      "\" has incorrect syntax, it needs to be a valid semver version string, (see semver.org))";
  const std::string idTail = "\" has incorrect syntax, only letters, digits and the chars ._- are allowed)";
  // Length is judged before syntax: an empty version is reported for its length, while "1" passes
  // that check and fails as a version. The row ending in a newline makes sure the whole string has
  // to match, not just its start.
  const Case cases[] = {
      {nullptr, "1.0.0", ZC_RESULT_INVALID_ARGUMENT, "invalid, nullptr arguments"},
      {"app", nullptr, ZC_RESULT_INVALID_ARGUMENT, "invalid, nullptr arguments"},
      {"a", "1.0.0", ZC_RESULT_INVALID_ARGUMENT, "invalid length of client id"},
      {tooLong.c_str(), "1.0.0", ZC_RESULT_INVALID_ARGUMENT, "invalid length of client id"},
      {"app", "", ZC_RESULT_INVALID_ARGUMENT, "invalid length of client version"},
      {"app", tooLong.c_str(), ZC_RESULT_INVALID_ARGUMENT, "invalid length of client version"},
      {"ab", "1", ZC_RESULT_INVALID_ARGUMENT, "Client version: \"1" + semverTail},
      {"my app", "1.0.0", ZC_RESULT_INVALID_ARGUMENT, "Client id: \"my app" + idTail},
      {"my/app", "1.0.0", ZC_RESULT_INVALID_ARGUMENT, "Client id: \"my/app" + idTail},
      {"my+app", "1.0.0", ZC_RESULT_INVALID_ARGUMENT, "Client id: \"my+app" + idTail},
      {"app", "01.2.3", ZC_RESULT_INVALID_ARGUMENT, "Client version: \"01.2.3" + semverTail},
      {"app", "1.2", ZC_RESULT_INVALID_ARGUMENT, "Client version: \"1.2" + semverTail},
      {"app", "v1.2.3", ZC_RESULT_INVALID_ARGUMENT, "Client version: \"v1.2.3" + semverTail},
      {"app", "1.2.3\n", ZC_RESULT_INVALID_ARGUMENT, "Client version: \"1.2.3\n" + semverTail},
      {"ab", "1.0.0", ZC_RESULT_SUCCESS, ""},
      {longest.c_str(), "1.0.0", ZC_RESULT_SUCCESS, ""},
      {"my_app.v2-beta", "1.2.3", ZC_RESULT_SUCCESS, ""},
      {"app", "1.2.3-alpha.1", ZC_RESULT_SUCCESS, ""},
      {"app", "1.2.3+build.5", ZC_RESULT_SUCCESS, ""},
  };
  for (const Case& c : cases) {
    // Cut to 20 characters so that the ids of 255 and 256 characters do not flood the trace.
    SCOPED_TRACE(std::string(c.id ? c.id : "(null)").substr(0, 20) + " " + (c.version ? c.version : "(null)"));
    // A successful initialisation must leave this text alone; a refused one must replace it.
    zc::error(ZC_RESULT_GENERAL_ERROR, "before");
    EXPECT_EQ(zc_initialize(c.id, c.version), c.code);
    EXPECT_EQ(lastError(), c.code == ZC_RESULT_SUCCESS ? "before" : c.text);
    EXPECT_EQ(zc::is_initialized(), c.code == ZC_RESULT_SUCCESS);
    if (c.code == ZC_RESULT_SUCCESS) {
      EXPECT_EQ(zc::user_agent(), std::string(c.id) + "/" + c.version);
    }
    // An accepted case has to be undone here, or the next one would fail as already initialised
    // whatever its arguments.
    zc_terminate();
  }
}

TEST_F(Frame, InitialisesOnceUntilTerminated) {
  ASSERT_EQ(zc_initialize("app", "1.0.0"), ZC_RESULT_SUCCESS);
  // The arguments are the same valid ones, so the refusal comes from the state alone.
  EXPECT_EQ(zc_initialize("app", "1.0.0"), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "libzc is already initialized");
  zc_terminate();
  zc_terminate();  // twice is harmless
  EXPECT_FALSE(zc::is_initialized());
  EXPECT_EQ(zc_initialize("app", "2.0.0"), ZC_RESULT_SUCCESS);
  // The new version must show, so nothing of the first initialisation may survive termination.
  EXPECT_EQ(zc::user_agent(), "app/2.0.0");
}

TEST_F(Frame, CertificateCanOnlyBeReplacedBeforeInitialisation) {
  // Kept for the last line: the override belongs to the process and would otherwise reach later
  // tests.
  const std::string builtIn = zc::current_zolva_ca();
  EXPECT_NE(builtIn.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  zc::override_zolva_ca("pem of a test authority");
  EXPECT_EQ(zc::current_zolva_ca(), "pem of a test authority");
  ASSERT_EQ(zc_initialize("app", "1.0.0"), ZC_RESULT_SUCCESS);
  EXPECT_EQ(zc::to_result_code([] { zc::override_zolva_ca("another"); }), ZC_RESULT_BAD_STATE);
  EXPECT_EQ(lastError(), "injecting a new CA when the library is already initialized is not allowed");
  EXPECT_EQ(zc::current_zolva_ca(), "pem of a test authority");
  // Has to come before the restore, because override_zolva_ca throws while the library is
  // initialised.
  zc_terminate();
  zc::override_zolva_ca(builtIn);
}

TEST_F(Frame, LastErrorIsCutToTheBuffer) {
  zc::error(ZC_RESULT_GENERAL_ERROR, "twelve chars");
  char buffer[32];
  // The fill shows how far a call writes: with size 1 only the terminator is stored and the next
  // byte is still 'x'.
  std::fill(std::begin(buffer), std::end(buffer), 'x');
  EXPECT_EQ(zc_last_errmsg(buffer, 1), 0u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
  // The size includes the terminator and the result does not: 6 bytes hold "twelv" and a NUL, and
  // 5 is returned.
  EXPECT_EQ(zc_last_errmsg(buffer, 6), 5u);
  EXPECT_STREQ(buffer, "twelv");
  EXPECT_EQ(zc_last_errmsg(buffer, sizeof buffer), 12u);
  EXPECT_STREQ(buffer, "twelve chars");
  EXPECT_EQ(buffer[sizeof buffer - 1], '\0');  // the rest is filled with NULs
  EXPECT_EQ(zc_last_errmsg(nullptr, 10), 0u);
  EXPECT_EQ(zc_last_errmsg(buffer, 0), 0u);
}

TEST_F(Frame, SinkReceivesWhatItsLevelAdmits) {
  {
    SinkCapture capture(ZC_LOG_WARN);
    zc::logd("debug");
    zc::logw("warning");
    zc::loge("error");
    // Setting an error also logs it, at error level and with the text alone, which makes it the
    // third record; the debug line is below the level.
    zc::error(ZC_RESULT_TIMEOUT, "failure text");
    const auto taken = capture.taken();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0], std::make_pair(ZC_LOG_WARN, std::string("warning")));
    EXPECT_EQ(taken[1], std::make_pair(ZC_LOG_ERROR, std::string("error")));
    EXPECT_EQ(taken[2], std::make_pair(ZC_LOG_ERROR, std::string("failure text")));
  }
  {
    SinkCapture capture(ZC_LOG_DEBUG);
    zc::logd("debug");
    // Refused settings leave the installed sink and level as they were.
    EXPECT_EQ(zc_log_set_callback(
                  static_cast<log_level>(3), +[](log_level, const char*) {}),
              ZC_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(zc_log_set_callback(static_cast<log_level>(-2), nullptr), ZC_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(zc_log_set_callback(ZC_LOG_ERROR, nullptr), ZC_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(), "a function must be set if logging is enabled");
    zc::logd("still here");
    const auto taken = capture.taken();
    // The refused calls may log lines of their own at this level, so only the first and the last
    // record are fixed.
    ASSERT_GE(taken.size(), 2u);
    EXPECT_EQ(taken.front().second, "debug");
    EXPECT_EQ(taken.back().second, "still here");
  }
  // Quiet with no function: nothing reaches anyone, and nothing crashes.
  EXPECT_EQ(zc_log_set_callback(ZC_LOG_QUIET, nullptr), ZC_RESULT_SUCCESS);
  zc::loge("nobody listens");
}

TEST_F(Frame, ConcurrentFailuresKeepOneWholeText) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread writes 100 copies of its own letter, 'a' to 'd', so a mixture of two texts is
      // easy to recognise.
      const std::string text(100, static_cast<char>('a' + t));
      for (int i = 0; i < 500; ++i) {
        zc::error(ZC_RESULT_GENERAL_ERROR, text);
        char buffer[128];
        zc_last_errmsg(buffer, sizeof buffer);
        const std::string read = buffer;
        // The thread may read back another thread's text, so the letter itself is not checked,
        // only that there are 100 of the same one. The buffer of 128 rules out a cut text. A
        // failing ASSERT returns from the lambda and ends just this thread's loop.
        ASSERT_EQ(read.size(), 100u);
        ASSERT_EQ(read.find_first_not_of(read[0]), std::string::npos);
      }
    });
  }
  // The join must come before the test returns, since TearDown terminates the library.
  for (auto& t : threads) t.join();
}

}  // namespace
