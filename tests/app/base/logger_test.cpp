// The application's log file under a private home: the banner and record format, the level from
// the environment, the trim of a grown file, the cloud client's levels, and a logging thread that
// runs across the logger's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "AppBaseTestSupport.h"
#include "app/base/Logger.h"
#include "app/base/Settings.h"
#include "log/RateLimit.h"

namespace fs = std::filesystem;
using appbasetest::PrivateHome;
using appbasetest::ScopedEnv;
using testsupport::readText;

namespace {

const std::string kStars(58, '*');

// A private home and log level for each test; the level is put back afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { zolva::log::setLogLevel(m_saved); }
  std::string logPath() const { return m_home.path() + "/Zolva/logs/ZolvaHarthProcessor/ZolvaHarthProcessor.log"; }
  std::string logText() const { return readText(logPath()); }

  PrivateHome m_home;
  zolva::log::LogLevel m_saved = zolva::log::currentLogLevel();
};

TEST_F(LoggerTest, WritesBannerThenRecordsWithCrLf) {
  ScopedEnv level("ZHP_LOG_LEVEL", std::nullopt);
  {
    applog::Logger logger;
    EXPECT_EQ(applog::Logger::logFile().getFullPathName().toStdString(), logPath());
    ZLOG_INFO("hello %d", 42);
    ZLOGS_ERROR("100% sure");
  }
  const std::string text = logText();
  const std::regex expected(
      "\r\n\\*{58}\r\nZolva Harth Processor \n\\*{58}"
      "\r\nLog started: \\d{1,2} [A-Z][a-z]{2} \\d{4} \\d{1,2}:\\d{2}:\\d{2} ?[ap]m\r\n\r\n"
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} INFO \\[TestBody\\] hello 42\r\n"
      "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} ERROR \\[TestBody\\] 100% sure\r\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LoggerTest, LevelFromTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    zolva::log::LogLevel level;
    bool debugWritten, infoWritten, errorWritten;
  };
  const Case cases[] = {
      {std::nullopt, zolva::log::INFO, false, true, true}, {"debug", zolva::log::DEBUG_LEVEL, true, true, true},
      {"Verbose", zolva::log::TRACE, true, true, true},    {"ERROR", zolva::log::ERROR, false, false, true},
      {"off", zolva::log::OFF, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    fs::remove(logPath());
    zolva::log::setLogLevel(zolva::log::FATAL);
    ScopedEnv level("ZHP_LOG_LEVEL", c.env);
    {
      applog::Logger logger;
      EXPECT_EQ(zolva::log::currentLogLevel(), c.level);
      ZLOG_DEBUG("debug record");
      ZLOG_INFO("info record");
      ZLOG_ERROR("error record");
    }
    const std::string text = logText();
    EXPECT_NE(text.find("Log started: "), std::string::npos);  // the banner comes at every level
    EXPECT_EQ(text.find("DEBUG [TestBody] debug record\r\n") != std::string::npos, c.debugWritten);
    EXPECT_EQ(text.find("INFO [TestBody] info record\r\n") != std::string::npos, c.infoWritten);
    EXPECT_EQ(text.find("ERROR [TestBody] error record\r\n") != std::string::npos, c.errorWritten);
  }
}

TEST_F(LoggerTest, UnknownLevelKeepsInfoAndSaysSoInTheFile) {
  for (const char* bad : {"LOUD", ""}) {
    SCOPED_TRACE(bad);
    fs::remove(logPath());
    zolva::log::setLogLevel(zolva::log::ERROR);
    ScopedEnv level("ZHP_LOG_LEVEL", std::string(bad));
    std::optional<applog::Logger> logger;
    ASSERT_NO_THROW(logger.emplace());
    EXPECT_EQ(zolva::log::currentLogLevel(), zolva::log::INFO);
    logger.reset();
    EXPECT_NE(logText().find(" WARNING [Logger] no such log level : " + std::string(bad) + "\r\n"), std::string::npos)
        << logText();
  }
}

TEST_F(LoggerTest, GrownFileKeepsItsLastMebibyteFromALineBreak) {
  ScopedEnv level("ZHP_LOG_LEVEL", std::nullopt);
  fs::create_directories(fs::path(logPath()).parent_path());
  std::string old;
  for (int i = 0; old.size() < 3 * 1024 * 1024; ++i)
    old += "old line " + std::to_string(i) + " with some text to fill the file\r\n";
  std::ofstream(logPath(), std::ios::binary) << old;
  { applog::Logger logger; }
  const std::string text = logText();
  // From the first line break at or after (size - 1 MiB), that break included.
  const size_t start = old.find_first_of("\r\n", old.size() - 1024 * 1024);
  const std::string kept = old.substr(start);
  ASSERT_GE(text.size(), kept.size());
  EXPECT_EQ(text.substr(0, kept.size()), kept);
  EXPECT_EQ(text.compare(kept.size(), 2 + kStars.size(), "\r\n" + kStars), 0);
  EXPECT_LE(text.size(), 1024 * 1024 + 400u);
}

// The log names the signed-in account: the file and its folder are the user's alone, for a first
// start, for a file and folder left open by an earlier version, and for a grown file the start trims.
TEST_F(LoggerTest, FileAndFolderArePrivate) {
  ScopedEnv level("ZHP_LOG_LEVEL", std::nullopt);
  auto mode = [](const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
  };
  const fs::path file = logPath(), folder = fs::path(logPath()).parent_path();
  struct Case {
    const char* what;
    size_t oldSize;  // 0: no file before
  };
  for (const Case& c : {Case{"first start", 0}, Case{"open file", 10}, Case{"grown file", 3 * 1024 * 1024}}) {
    if (c.oldSize > 0) {
      fs::create_directories(folder);
      std::ofstream(file, std::ios::binary) << std::string(c.oldSize - 1, 'x') << '\n';
      fs::permissions(folder, fs::perms(0755));
      fs::permissions(file, fs::perms(0644));
    }
    {
      applog::Logger logger;
      ZLOG_INFO("%s", c.what);
    }
    EXPECT_EQ(mode(folder), 0700u) << c.what;
    EXPECT_EQ(mode(file), 0600u) << c.what;
    EXPECT_NE(logText().find(c.what), std::string::npos) << c.what;
    fs::remove(file);
  }
}

TEST_F(LoggerTest, FileOfOneMebibyteStaysWhole) {
  ScopedEnv level("ZHP_LOG_LEVEL", std::nullopt);
  fs::create_directories(fs::path(logPath()).parent_path());
  std::string old(1024 * 1024, 'x');
  old[100] = '\n';
  std::ofstream(logPath(), std::ios::binary) << old;
  { applog::Logger logger; }
  const std::string text = logText();
  EXPECT_EQ(text.substr(0, old.size()), old);
  EXPECT_NE(text.find("Log started: ", old.size()), std::string::npos);
}

TEST_F(LoggerTest, CloudLevelsBothWays) {
  const std::pair<zolva::log::LogLevel, log_level> levels[] = {
      {zolva::log::TRACE, ZC_LOG_DEBUG},  {zolva::log::DEBUG_LEVEL, ZC_LOG_DEBUG}, {zolva::log::INFO, ZC_LOG_WARN},
      {zolva::log::WARNING, ZC_LOG_WARN}, {zolva::log::ERROR, ZC_LOG_ERROR},       {zolva::log::FATAL, ZC_LOG_ERROR},
      {zolva::log::OFF, ZC_LOG_QUIET},
  };
  for (const auto& [level, cloud] : levels) EXPECT_EQ(applog::cloudLogLevel(level), cloud) << level;

  struct Case {
    zolva::log::LogLevel processLevel;
    log_level cloud;
    std::optional<zolva::log::LogLevel> record;
  };
  const Case cases[] = {
      {zolva::log::ERROR, ZC_LOG_ERROR, zolva::log::ERROR},
      {zolva::log::ERROR, ZC_LOG_WARN, std::nullopt},
      {zolva::log::ERROR, ZC_LOG_DEBUG, std::nullopt},
      {zolva::log::WARNING, ZC_LOG_WARN, zolva::log::WARNING},
      {zolva::log::INFO, ZC_LOG_DEBUG, std::nullopt},
      {zolva::log::DEBUG_LEVEL, ZC_LOG_DEBUG, zolva::log::DEBUG_LEVEL},
      {zolva::log::TRACE, ZC_LOG_QUIET, std::nullopt},
      {zolva::log::TRACE, static_cast<log_level>(3), std::nullopt},
      {zolva::log::OFF, ZC_LOG_ERROR, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.processLevel) + "/" + std::to_string(c.cloud));
    testsupport::LogCapture capture(c.processLevel);
    applog::logZc(c.cloud, "from the cloud 50%s");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), c.record ? 1u : 0u);
    if (c.record) {
      EXPECT_EQ(events[0].level, *c.record);
      EXPECT_EQ(events[0].function, "logZc");
      EXPECT_EQ(events[0].message, "from the cloud 50%s");
    }
  }
  testsupport::LogCapture capture(zolva::log::TRACE);
  applog::logZc(ZC_LOG_ERROR, nullptr);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "");
}

// The cloud client warns whenever its addresses or authority come from the environment. Those that
// scripts/run set for the local account service it started (it names the address in
// ZHP_LOCAL_ACCOUNT_SERVICE) are expected: INFO, without the "WARNING: "; every other stays a warning.
TEST_F(LoggerTest, OverridesThatScriptsRunSetAreInfo) {
  const std::string auth = "WARNING: LibZC AUTH server host overridden, connecting to '127.0.0.1:4000'.";
  const std::string ca = "WARNING: LibZC CA cert has been overridden";
  struct Case {
    std::optional<std::string> local;
    std::string text;
    zolva::log::LogLevel level;
    std::string message;
  };
  const Case cases[] = {
      {"127.0.0.1:4000", auth, zolva::log::INFO, auth.substr(9)},
      {"127.0.0.1:4000", ca, zolva::log::INFO, ca.substr(9)},
      {"127.0.0.1:4000", "WARNING: LibZC LOG server host overridden, connecting to '127.0.0.1:4000'.", zolva::log::INFO,
       "LibZC LOG server host overridden, connecting to '127.0.0.1:4000'."},
      // Another address than the local service's, no local service, or another warning.
      {"127.0.0.1:4001", auth, zolva::log::WARNING, auth},
      {"127.0.0.1:40", auth, zolva::log::WARNING, auth},
      {std::nullopt, auth, zolva::log::WARNING, auth},
      {std::nullopt, ca, zolva::log::WARNING, ca},
      {"", ca, zolva::log::WARNING, ca},
      {"127.0.0.1:4000", "WARNING: LibZC A B server host overridden, connecting to '127.0.0.1:4000'.",
       zolva::log::WARNING, "WARNING: LibZC A B server host overridden, connecting to '127.0.0.1:4000'."},
      {"127.0.0.1:4000", "Connection to '127.0.0.1:4000' timed out.", zolva::log::WARNING,
       "Connection to '127.0.0.1:4000' timed out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local.value_or("(unset)") + " " + c.text);
    ScopedEnv local("ZHP_LOCAL_ACCOUNT_SERVICE", c.local);
    testsupport::LogCapture capture(zolva::log::INFO);
    applog::logZc(ZC_LOG_WARN, c.text.c_str());
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].message, c.message);
  }
  // Below INFO, the expected ones are not written.
  ScopedEnv local("ZHP_LOCAL_ACCOUNT_SERVICE", std::string("127.0.0.1:4000"));
  testsupport::LogCapture quiet(zolva::log::WARNING);
  applog::logZc(ZC_LOG_WARN, auth.c_str());
  EXPECT_TRUE(quiet.events().empty());
}

// A record that is not well-formed UTF-8 is written byte by byte as Latin-1: also overlong forms,
// which a lenient check takes for the characters they hide ('/' and '<' here), and surrogates. A byte
// that reads as a C1 control in Latin-1 (0x80 to 0x9F) is written escaped, as any control is.
TEST_F(LoggerTest, RecordWithInvalidUtf8IsWrittenNotDropped) {
  ScopedEnv level("ZHP_LOG_LEVEL", std::nullopt);
  const struct {
    const char* record;
    const char* written;
  } cases[] = {
      {"caf\xe9", "caf\xc3\xa9"},
      {"a\xc0\xaf"
       "b",
       "a\xc3\x80\xc2\xaf"
       "b"},
      {"a\xe0\x80\xbc"
       "b",
       "a\xc3\xa0\\x80\xc2\xbc"
       "b"},
      {"a\xf0\x80\x80\xaf"
       "b",
       "a\xc3\xb0\\x80\\x80\xc2\xaf"
       "b"},
      {"a\xed\xa0\x80"
       "b",
       "a\xc3\xad\xc2\xa0\\x80"
       "b"},
  };
  {
    applog::Logger logger;
    for (const auto& c : cases) ZLOG_INFO("host %s", c.record);
  }
  const std::string text = logText();
  for (const auto& c : cases)
    EXPECT_NE(text.find(std::string("INFO [TestBody] host ") + c.written + "\r\n"), std::string::npos) << c.written;
}

// Names from the graph or a peer with control characters and terminal sequences: every C0 and C1
// control (also a lone byte that reads as one in Latin-1) and DEL is written as \xHH, so the line
// neither recolours the terminal that shows it nor breaks into a forged record of its own.
TEST_F(LoggerTest, ControlCharactersAndTerminalSequencesAreEscaped) {
  ScopedEnv level("ZHP_LOG_LEVEL", std::nullopt);
  const struct {
    std::string record;
    const char* written;
  } cases[] = {
      {"Ctl\x01\x1b[31mRed", "Ctl\\x01\\x1b[31mRed"},
      {"a\r\nfake INFO [x] b\tc", "a\\x0d\\x0afake INFO [x] b\\x09c"},
      {"\x1b]0;title\x07\x7f", "\\x1b]0;title\\x07\\x7f"},
      {"csi \xc2\x9b"
       "31m nel \xc2\x85",
       "csi \\x9b31m nel \\x85"},
      {"lone \x9b"
       "31m",
       "lone \\x9b31m"},
      {"K\xc3\xbc"
       "che \xf0\x9f\x8e\xa7 AC:80:0A",
       "K\xc3\xbc"
       "che \xf0\x9f\x8e\xa7 AC:80:0A"},
  };
  {
    applog::Logger logger;
    for (const auto& c : cases) ZLOG_INFO("sink %s.", c.record.c_str());
  }
  const std::string text = logText();
  for (const auto& c : cases) {
    EXPECT_NE(text.find(std::string("INFO [TestBody] sink ") + c.written + ".\r\n"), std::string::npos)
        << c.written << "\n"
        << text;
  }
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
}

// An hour of the heaviest logging a loaded machine made before (ten records of ~290 bytes a second):
// the file is rotated whenever it reaches its size, one old file is kept, both stay private, and the
// two hold every record since the rotation before the last, in order.
TEST_F(LoggerTest, AFullFileIsRotatedKeepingOneOldFileAndEveryRecordSince) {
  ScopedEnv level("ZHP_LOG_LEVEL", "INFO");
  const std::string filler(250, 'x');
  const int records = 36000;
  {
    applog::Logger logger;
    for (int i = 0; i < records; ++i) ZLOG_INFO("record %06d %s", i, filler.c_str());
  }
  const std::string oldPath = logPath() + ".1";
  const fs::path folder = fs::path(logPath()).parent_path();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ZolvaHarthProcessor.log", "ZolvaHarthProcessor.log.1"}));
  const uintmax_t bound = applog::Logger::kRotateSize + 400;
  EXPECT_LE(fs::file_size(logPath()), bound);
  EXPECT_LE(fs::file_size(oldPath), bound);
  EXPECT_GE(fs::file_size(oldPath), uintmax_t(applog::Logger::kRotateSize));
  for (const std::string& path : {logPath(), oldPath})
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << path;

  const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO \[TestBody\] record (\d{6}) x{250}\r\n)");
  std::vector<int> seen;
  for (const std::string& text : {readText(oldPath), logText()}) {
    for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it)
      seen.push_back(std::stoi((*it)[1].str()));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), records - 1);
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1) << "a record lost at " << i;
}

// An hour of a remote client's refused gains, three a tenth of a second in two RPCs, through the
// limit the services use: a line per RPC and minute reaches the file, each saying what it held back.
TEST_F(LoggerTest, AnHourOfRefusedRequestsAddsALinePerKindAndMinute) {
  ScopedEnv level("ZHP_LOG_LEVEL", "INFO");
  auto now = zolva::log::RateLimit::Clock::time_point{} + std::chrono::hours(1);
  zolva::log::RateLimit limit(std::chrono::minutes(1), 1, [&] { return now; });
  {
    applog::Logger logger;
    for (int tick = 0; tick < 36000; ++tick) {
      for (const char* rpc : {"SetSpeakerGain", "SetMicGain", "SetSpeakerGain"})
        zolva::log::logLimited(limit, zolva::log::WARNING, rpc, rpc, "Gain 40 dB is outside -50 to 0 dB");
      now += std::chrono::milliseconds(100);
    }
  }
  const std::string text = logText();
  const std::regex line(R"(WARNING \[(SetSpeakerGain|SetMicGain)\] Gain 40 dB is outside -50 to 0 dB( \((\d+) more)?)");
  int lines = 0;
  long long heldBack = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    ++lines;
    if ((*it)[3].matched) heldBack += std::stoll((*it)[3].str());
  }
  EXPECT_EQ(lines, 120);
  // Every refusal but those after each kind's last line (in the last minute: 1,200 and 600 refusals,
  // one line each) is a line or counted in one.
  EXPECT_EQ(lines + heldBack, 3 * 36000 - (1200 - 1) - (600 - 1));
  EXPECT_LT(text.size(), 32u * 1024);
}

TEST_F(LoggerTest, LoggingThreadRunsAcrossTheLoggersStartAndEnd) {
  ScopedEnv level("ZHP_LOG_LEVEL", "INFO");
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::thread writer([&] {
    while (!stop.load()) {
      ZLOG_INFO("from the worker %d", logged.load());
      logged.fetch_add(1);
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto logger = std::make_unique<applog::Logger>();
    const int before = logged.load();
    while (logged.load() < before + 5) std::this_thread::yield();
    logger.reset();
  }
  stop = true;
  writer.join();
  EXPECT_NE(logText().find("INFO [operator()] from the worker"), std::string::npos);
}

// A home where the log cannot be written (here its folder is taken by a file; a read-only or full
// home fails alike): a settings save that fails there is said on the standard error, the log's
// fallback, and so is every other record.
TEST_F(LoggerTest, ASaveThatFailsWhereTheLogCannotBeWrittenIsSaidOnTheStandardError) {
  ScopedEnv level("ZHP_LOG_LEVEL", std::nullopt);
  std::ofstream(m_home.path() + "/Zolva") << "a file where the log's folder would be";
  std::ofstream(m_home.path() + "/.config") << "a file where the settings' folder would be";
  testing::internal::CaptureStderr();
  {
    applog::Logger logger;
    const std::shared_ptr<settings::SettingsFile> props = createPropertiesFile();
    props->setValue("name", "Studio");
    EXPECT_FALSE(props->save());
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(said, std::regex(" (WARNING|ERROR) \\[[^\\]]+\\] Settings not saved \\(.*'" +
                                                 m_home.path() + "/\\.config.*; the file keeps what it held\\n")))
      << said;
}

}  // namespace
