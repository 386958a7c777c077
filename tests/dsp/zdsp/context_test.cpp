/*
 * Tests how zdsp reports trouble: an escape that jumps out of nested calls to a prepared target,
 * and a log with a level filter. An escape stores its text where takeLastError can fetch it and
 * makes the setjmp return a second time with the status. That text and the log settings are shared
 * by the whole process, so the tests clear or restore them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zdsp/zdsp.h"
#include "zdsp_test_util.h"

namespace {

using zdsp_test::takeLastError;

TEST(ZdspContext, EscapeWithoutTargetReturnsAndLeavesTheErrorTextAlone) {
  // Drops text left by earlier tests, or the check for an empty string below could fail.
  takeLastError();
  zdsp_context ctx;
  EXPECT_EQ(zdsp_context_init(&ctx), &ctx);
  uint64_t head;
  // The marker sits in the first eight bytes of the context, and init must put it there so an
  // escape can tell that no jump is possible.
  std::memcpy(&head, &ctx, sizeof head);
  EXPECT_EQ(head, ZDSP_CONTEXT_NO_TARGET);
  zdsp_context_longjmp_fmt(&ctx, 3, "%s", "no target");
  zdsp_context_longjmp_fmt(nullptr, 3, "%s", "no context");
  EXPECT_EQ(takeLastError(), "");
}

// Stands in for a processor that detects misuse.
void misuse(zdsp_context* ctx, int* reached) {
  // Control does not come back from here when a target is set, so *reached stays 0.
  ZDSP_ESCAPE(ctx, 6);
  *reached = 1;
}

int guarded_call(int* reached) {
  zdsp_context ctx;
  // Returns 0 when the target is set and the escape's status after a jump. The target is valid
  // only while this function is running, so the risky call has to be made from here.
  int status = ZDSP_CONTEXT_SETJMP(&ctx);
  if (status != 0) return status;
  misuse(&ctx, reached);
  return 0;
}

TEST(ZdspContext, EscapeJumpsToTheTargetWithStatusAndFileLineText) {
  takeLastError();
  int reached = 0;
  EXPECT_EQ(guarded_call(&reached), ZDSP_ERR_FRAMES);
  EXPECT_EQ(reached, 0);
  std::string text = takeLastError();
  EXPECT_EQ(text.rfind("context_test.cpp:", 0), 0u) << text;

  zdsp_context ctx;
  // Changed between the setjmp and the jump; without volatile its value would be indeterminate
  // afterwards.
  volatile int calls = 0;
  int status = ZDSP_CONTEXT_SETJMP(&ctx);
  if (status == 0) {
    ++calls;
    zdsp_context_longjmp_fmt(&ctx, 13, "FDL not initialized");
    ADD_FAILURE() << "escape returned";
  }
  EXPECT_EQ(status, ZDSP_ERR_BUSY);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(takeLastError(), "FDL not initialized");
}

TEST(ZdspContext, StripPathKeepsTheLastComponent) {
  // Both kinds of slash count as separators, whichever comes last, and a path ending in one gives
  // an empty name.
  const struct {
    const char* path;
    const char* name;
  } cases[] = {{"/a/b/c/zdsp_fir_filter.c", "zdsp_fir_filter.c"},
               {"C:\\src\\dsp\\process.c", "process.c"},
               {"mixed/dir\\file.c", "file.c"},
               {"plain.c", "plain.c"},
               {"trailing/", ""}};
  for (const auto& c : cases) EXPECT_STREQ(zdsp_context_strip_path_to_filename_only(c.path), c.name) << c.path;
}

struct LogSink {
  std::vector<std::string> messages;
  std::vector<int> levels;
};

void sink(void* user, int level, int line, const char* file, const char* message) {
  auto* s = static_cast<LogSink*>(user);
  s->messages.push_back(message);
  s->levels.push_back(level);
  EXPECT_EQ(line, 12);
  EXPECT_STREQ(file, "some/file.c");
}

TEST(ZdspLog, LevelsFilterAndLongMessagesAreCut) {
  LogSink s;
  // Sent before a callback is set, this message must be lost, or the count of two below would be
  // off.
  zdsp_log(ZDSP_LOG_ERROR, 12, "some/file.c", "nobody listens");
  zdsp_log_set_callback(sink, &s);
  EXPECT_EQ(zdsp_log_get_level(), ZDSP_LOG_ERROR);
  zdsp_log(ZDSP_LOG_WARN, 12, "some/file.c", "below the level");
  zdsp_log(ZDSP_LOG_ERROR, 12, "some/file.c", "value %d", 5);
  zdsp_log(ZDSP_LOG_ERROR, 12, "some/file.c", "%s", std::string(300, 'm').c_str());
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[0], "value 5");
  EXPECT_EQ(s.messages[1], std::string(256, 'm'));

  // Level names are case-sensitive: an unknown one returns 1 and leaves the level unchanged.
  EXPECT_EQ(zdsp_log_set_level_from_string("warn"), 1);
  EXPECT_EQ(zdsp_log_get_level(), ZDSP_LOG_ERROR);
  EXPECT_EQ(zdsp_log_set_level_from_string("DEBUG"), 0);
  EXPECT_EQ(zdsp_log_get_level(), ZDSP_LOG_DEBUG);
  zdsp_log(ZDSP_LOG_INFO, 12, "some/file.c", "now heard");
  EXPECT_EQ(s.messages.back(), "now heard");
  EXPECT_EQ(s.levels.back(), ZDSP_LOG_INFO);

  const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "Unknown"};
  for (int level = 0; level <= 5; ++level) EXPECT_STREQ(zdsp_log_level_to_string(level), names[level]);
  // The sink is a local object, so the callback has to be removed before the test ends.
  zdsp_log_set_callback(nullptr, nullptr);
  zdsp_log_set_level(ZDSP_LOG_ERROR);
}

}  // namespace
