/*
 * Follows a record from zl::logMessage or a ZLOG macro, through the zl::LogEvent it becomes, to
 * the sinks that exist at that moment. A plain sink is listed merely by being constructed and
 * drops out when destroyed, so the scope of each local sink decides what it sees. The log level is
 * shared by the whole process, and the fixture puts it back after each test. Pattern rendering is
 * checked apart from dispatch, on events built by hand with fixed fields.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zl = zolva::log;

namespace {

// Keeps a copy of each event for later inspection. Several sinks can share one order vector, which
// then shows the sequence in which they were called. Nothing is locked, so it suits only tests
// that log from their own thread.
struct RecordingSink : zl::Logger {
  explicit RecordingSink(std::vector<std::string>* order = nullptr, std::string name = {})
      : order(order), name(std::move(name)) {}
  void log(const zl::LogEvent& e) override {
    events.push_back(e);
    if (order) order->push_back(name);
  }
  std::vector<zl::LogEvent> events;
  std::vector<std::string>* order;
  std::string name;
};

struct ThrowingSink : zl::Logger {
  void log(const zl::LogEvent&) override { throw std::runtime_error("sink failed"); }
};

class LogTest : public ::testing::Test {
 protected:
  // Saved before the body runs, so TearDown can restore it even when a failed ASSERT leaves the
  // body early.
  void SetUp() override { saved = zl::currentLogLevel(); }
  void TearDown() override { zl::setLogLevel(saved); }
  zl::LogLevel saved{};
};

zl::LogEvent eventAt(const std::string& message, int line = 0) {
  return zl::LogEvent(message, zl::INFO, "src/a.cpp", line, "start");
}

}  // namespace

TEST_F(LogTest, CutsMessagesAtTheirLimitAndWarnsFirst) {
  struct Case {
    size_t length;
    size_t records;
    size_t kept;
  };
  // 4094 characters is the longest message kept whole. With 4095 the sink gets two records: first
  // the warning, then the first 4094 characters at the original level; 10000 ends the same way.
  for (const Case& c : std::vector<Case>{{0, 1, 0}, {4094, 1, 4094}, {4095, 2, 4094}, {10000, 2, 4094}}) {
    RecordingSink sink;
    const std::string text(c.length, 'x');
    zl::logMessage(zl::ERROR, "f.cpp", 3, "fn", "%s", text.c_str());
    ASSERT_EQ(sink.events.size(), c.records) << c.length;
    if (c.records == 2) {
      EXPECT_EQ(sink.events[0].level, zl::WARNING);
      EXPECT_EQ(sink.events[0].message, "Failed to construct log message [phase 1])!");
      EXPECT_EQ(sink.events[0].file, "f.cpp");
      EXPECT_EQ(sink.events[0].line, 3);
    }
    // The message is the last record whether or not a warning came before it, so back() serves
    // both kinds of case.
    EXPECT_EQ(sink.events.back().message, text.substr(0, c.kept));
    EXPECT_EQ(sink.events.back().level, zl::ERROR);
  }
}

TEST_F(LogTest, TwoArgumentFormHasNoSourcePosition) {
  RecordingSink sink;
  zl::logMessage(zl::DEBUG, "value %d", 7);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].message, "value 7");
  EXPECT_EQ(sink.events[0].file, "");
  EXPECT_EQ(sink.events[0].line, 0);
  EXPECT_EQ(sink.events[0].function, "");
}

TEST_F(LogTest, ParsesLevelNames) {
  struct Case {
    const char* text;
    bool ok;
    zl::LogLevel level;
  };
  // Names match in either case and must match whole: a leading space, an empty string and a longer
  // word that begins like INFO are refused. "verbose" is a second name for TRACE.
  for (const Case& c : std::vector<Case>{{"verbose", true, zl::TRACE},
                                         {"Info", true, zl::INFO},
                                         {"warning", true, zl::WARNING},
                                         {"OFF", true, zl::OFF},
                                         {" INFO", false, zl::FATAL},
                                         {"", false, zl::FATAL},
                                         {"informational", false, zl::FATAL}}) {
    // No accepted name in the table means FATAL, so finding FATAL afterwards proves that a refused
    // name left the level alone.
    zl::setLogLevel(zl::FATAL);
    if (c.ok) {
      zl::setLogLevelFromString(c.text);
    } else {
      try {
        zl::setLogLevelFromString(c.text);
        ADD_FAILURE() << "accepted '" << c.text << "'";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("no such log level : ") + c.text);
      }
    }
    EXPECT_EQ(zl::currentLogLevel(), c.level) << c.text;
  }
}

TEST_F(LogTest, LevelTables) {
  const auto names = zl::getAvailableLogLevels();
  EXPECT_EQ(names, (std::set<std::string>{"DEBUG", "ERROR", "FATAL", "INFO", "OFF", "TRACE", "VERBOSE", "WARNING"}));
  // A number outside the enum is stored without complaint and reads back as "OFF"; -1 below gets
  // the same answer.
  zl::setLogLevel(static_cast<zl::LogLevel>(42));
  EXPECT_EQ(zl::currentLogLevelAsString(), "OFF");
  zl::setLogLevel(zl::TRACE);
  EXPECT_EQ(zl::currentLogLevelAsString(), "TRACE");
  EXPECT_EQ(zl::getErrorLevelAsString(zl::WARNING), "WARNING");
  EXPECT_EQ(zl::getErrorLevelAsString(static_cast<zl::LogLevel>(-1)), "OFF");
}

TEST_F(LogTest, RendersPatternTokens) {
  struct Case {
    std::string pattern;
    int line;
    std::string message;
    std::string expected;
  };
  // A line of 0 drops the colon as well as the number. "%%" shrinks to one '%' only when it stands
  // in the pattern; inside a message both signs stay.
  const std::vector<Case> cases{
      {"", 17, "m", ""},
      {"%l", 0, "m", "src/a.cpp"},
      {"%l", 17, "m", "src/a.cpp:17"},
      {"%L [%f] %s", 0, "ready", "INFO [start] ready"},
      // A '%' reaching the output through a field is printed literally, never expanded.
      {"%s", 0, "50%d done %Y %s %%", "50%d done %Y %s %%"},
      {"%f|%s", 0, "%f", "start|%f"},
      {"100%% %L", 0, "m", "100% INFO"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eventAt(c.message, c.line).toString(c.pattern), c.expected) << c.pattern;
  }
}

TEST_F(LogTest, RendersTimeAndSecondTokenThroughStrftime) {
  zl::LogEvent e = eventAt("ready");
  // 6 May 2024 14:03:07.042 local time.
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 124 and 4 mean May 2024.
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 6;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 7;
  // Lets mktime work out daylight saving for that date; a fixed value could move the hour in some
  // time zones.
  tm.tm_isdst = -1;
  const auto seconds = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // 42123 microseconds must appear as "042" under %Q: cut to whole milliseconds and padded to
  // three digits.
  e.time = std::chrono::time_point_cast<std::chrono::microseconds>(seconds) + std::chrono::microseconds(42123);
  EXPECT_EQ(e.toString("%F %T.%Q %L [%f] %s"), "2024-05-06 14:03:07.042 INFO [start] ready");
  // Only the first "%s" is the message; the second is strftime's seconds since the epoch.
  const std::string twice = e.toString("%s %s");
  EXPECT_EQ(twice, "ready " + std::to_string(std::chrono::system_clock::to_time_t(seconds)));
  const std::string thread = e.toString("%i");
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // varying thread id open.
  EXPECT_EQ(thread.rfind("0x", 0), 0u) << thread;
}

// "one" reaches older, then newer. The inner scope then destroys newer, so "two" reaches older
// alone.
TEST_F(LogTest, DispatchesToEverySinkInRegistrationOrder) {
  std::vector<std::string> order;
  RecordingSink older(&order, "older");
  {
    RecordingSink newer(&order, "newer");
    zl::logMessage(zl::INFO, "one");
  }
  zl::logMessage(zl::INFO, "two");
  EXPECT_EQ(order, (std::vector<std::string>{"older", "newer", "older"}));
}

// The failing sink sits between two recording ones, so the test sees the sinks on both sides of
// it. The second record shows that a failure does not spoil later dispatch.
TEST_F(LogTest, ThrowingSinkNeitherStopsDispatchNorEscapes) {
  std::vector<std::string> order;
  RecordingSink before(&order, "before");
  ThrowingSink thrower;
  RecordingSink after(&order, "after");
  EXPECT_NO_THROW(zl::logMessage(zl::ERROR, "boom"));
  EXPECT_NO_THROW(zl::logMessage(zl::ERROR, "again"));
  EXPECT_EQ(order, (std::vector<std::string>{"before", "after", "before", "after"}));
}

TEST_F(LogTest, MacrosTestTheLevelBeforeFormatting) {
  RecordingSink sink;
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return 1;
  };
  zl::setLogLevel(zl::WARNING);
  ZLOG_INFO("%d", expensive());
  // Both calls lie below WARNING, so their arguments must not even be evaluated; evaluated counts
  // any slip.
  ZLOGS_DEBUG("x" << expensive());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(sink.events.empty());
  // Streamed text must not be taken for a format string: the "%d" in it has no argument and has to
  // come out as it is.
  ZLOGS_ERROR("key '"
              << "50%d"
              << "'");
  ZLOG_WARNING("n=%d", expensive());
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].message, "key '50%d'");
  // GoogleTest puts the body of a test in a method called TestBody, and that is the function name
  // the macro picks up.
  EXPECT_EQ(sink.events[0].function, "TestBody");
  EXPECT_GT(sink.events[0].line, 0);
  EXPECT_EQ(sink.events[1].message, "n=1");
}

// A sink whose log() uses its own members joins the list once they exist and leaves it before they
// go, so a thread that keeps logging across the sink's start and end never reaches a half-built or
// half-destroyed sink (ASan and TSan builds check).
TEST_F(LogTest, SinkListedWhenCompleteSurvivesALoggingThreadAcrossItsLife) {
  struct OwningSink : zl::Logger {
    // Unlisted{} keeps the base constructor from listing the sink while lines does not exist yet;
    // list() runs once it does.
    OwningSink() : zl::Logger(Unlisted{}), lines(std::make_unique<std::vector<std::string>>()) { list(); }
    ~OwningSink() override {
      // Must come before the reset, or the writer could call log() with lines already null.
      unlist();
      lines.reset();
    }
    void log(const zl::LogEvent& e) override { lines->push_back(e.message); }
    std::unique_ptr<std::vector<std::string>> lines;
  };
  zl::setLogLevel(zl::INFO);
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::thread writer([&] {
    while (!stop.load()) {
      ZLOG_INFO("record %d", logged.load());
      logged.fetch_add(1);
    }
  });
  for (int round = 0; round < 200; ++round) {
    auto sink = std::make_unique<OwningSink>();
    // The count rises after a record is dispatched, so one of the three may have started before
    // the sink was listed. The others start while it is listed and do reach it.
    const int before = logged.load();
    while (logged.load() < before + 3) std::this_thread::yield();
    sink.reset();
  }
  stop = true;
  writer.join();
  EXPECT_GT(logged.load(), 600);
}
