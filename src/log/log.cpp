/*
 * Formats log records and hands each one to every registered sink. The printf-style entry points
 * end in vlogMessage, which builds a LogEvent and passes it to Logger::__logToAll; a sink can turn
 * the event into text with LogEvent::toString. Loggers add themselves to one process-wide list on
 * construction and leave it on destruction, and that list's mutex guards both registration and
 * delivery. Two constant tables translate between level names and levels.
 */
#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zolva {
namespace log {
namespace {

struct LogList {
  std::mutex mutex;
  std::vector<Logger*> sinks;
};

// Never destroyed: a sink with static storage may be torn down after any other static.
LogList& instance() {
  static LogList* list = new LogList;
  return *list;
}

const std::map<int, std::string>& s_logLevels2string() {
  static const std::map<int, std::string> table{{TRACE, "TRACE"},     {DEBUG, "DEBUG"}, {INFO, "INFO"},
                                                {WARNING, "WARNING"}, {ERROR, "ERROR"}, {FATAL, "FATAL"},
                                                {OFF, "OFF"}};
  return table;
}

// VERBOSE is an input alias only: it maps to TRACE, and the reverse table renders that level as
// "TRACE".
const std::map<std::string, LogLevel>& s_logLevels() {
  static const std::map<std::string, LogLevel> table{{"TRACE", TRACE}, {"VERBOSE", TRACE},   {"DEBUG", DEBUG},
                                                     {"INFO", INFO},   {"WARNING", WARNING}, {"ERROR", ERROR},
                                                     {"FATAL", FATAL}, {"OFF", OFF}};
  return table;
}

constexpr size_t kMessageBuffer = 4096;
// At most 4094 characters of a message are kept: 4095 bytes including the terminating zero.
constexpr size_t kMessageLimit = kMessageBuffer - 1;
const char* const kTooLong = "Failed to construct log message [phase 1])!";

// Escapes '%' so that a substituted field survives strftime unchanged.
void appendLiteral(std::string& out, const std::string& field) {
  // Example: "50%" becomes "50%%", which strftime prints as "50%" again.
  for (char c : field) {
    out += c;
    if (c == '%') out += '%';
  }
}

}  // namespace

// Time and thread are captured here, so they describe the logging call even if a sink renders the
// event later or on another thread.
LogEvent::LogEvent(std::string message_, LogLevel level_, std::string file_, int line_, std::string function_)
    : level(level_),
      file(std::move(file_)),
      line(line_),
      function(std::move(function_)),
      message(std::move(message_)),
      time(std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now())),
      thread(pthread_self()) {}

std::string LogEvent::toString(const std::string& pattern) const {
  if (pattern.empty()) return {};

  // One left-to-right pass: the first occurrence of each record token is replaced by its field
  // (with '%' escaped), everything else is left for strftime. Doing both in one pass keeps a
  // token or conversion inside a field from being expanded a second time.
  const std::string tokens = "QLlfis";
  // Indexed by the token's position in the string above, so both must keep the same length.
  bool used[6] = {false, false, false, false, false, false};
  std::string format;
  format.reserve(pattern.size() + message.size() + file.size() + function.size() + 32);
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A '%' at the very end has no partner character and is copied as it is.
    if (c != '%' || i + 1 == pattern.size()) {
      format += c;
      continue;
    }
    const char next = pattern[i + 1];
    const size_t t = tokens.find(next);
    // Both characters are consumed together, so in "%%Q" the second '%' cannot start a token. A
    // repeated token also lands here and is left to strftime.
    if (next == '%' || t == std::string::npos || used[t]) {
      format += c;
      format += next;
      ++i;
      continue;
    }
    used[t] = true;
    ++i;
    switch (next) {
      case 'Q': {
        const long long us = time.time_since_epoch().count();
        char ms[8];
        // Milliseconds within the second: 1234567 us leaves 234567, giving "234". Adding 1000000
        // before the second remainder keeps the result in 0..999 for times before the epoch too.
        std::snprintf(ms, sizeof ms, "%03d", static_cast<int>(((us % 1000000) + 1000000) % 1000000 / 1000));
        format += ms;
        break;
      }
      case 'L':
        appendLiteral(format, getErrorLevelAsString(level));
        break;
      case 'l':
        appendLiteral(format, line > 0 ? file + ":" + std::to_string(line) : file);
        break;
      case 'f':
        appendLiteral(format, function);
        break;
      case 'i': {
        std::ostringstream os;
        os << reinterpret_cast<const void*>(thread);
        appendLiteral(format, os.str());
        break;
      }
      case 's':
        appendLiteral(format, message);
        break;
    }
  }

  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  std::tm local{};
  // Fills a local struct, so threads formatting at the same time share no buffer.
  localtime_r(&seconds, &local);
  std::ostringstream os;
  os << std::put_time(&local, format.c_str());
  return os.str();
}

Logger::Logger() { list(); }

void Logger::list() {
  auto& registry = instance();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Registering twice has no effect, so a sink gets each record once.
  if (std::find(registry.sinks.begin(), registry.sinks.end(), this) == registry.sinks.end())
    registry.sinks.push_back(this);
}

Logger::~Logger() { unlist(); }

// Waits for a delivery in progress on another thread. A sink not in the list is ignored, so the
// destructor may follow an explicit call.
void Logger::unlist() {
  auto& list = instance();
  std::lock_guard<std::mutex> lock(list.mutex);
  auto it = std::find(list.sinks.begin(), list.sinks.end(), this);
  if (it != list.sinks.end()) list.sinks.erase(it);
}

// The mutex is held while the sinks run and is not recursive, so a sink's log() must not log, list
// or unlist on the same thread.
void Logger::__logToAll(const LogEvent& event) {
  auto& list = instance();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (Logger* sink : list.sinks) {
    try {
      sink->log(event);
    } catch (...) {
      // The caller may be the audio thread or a destructor: a failing sink costs only its own record.
    }
  }
}

// Case is ignored for ASCII letters: "verbose" selects TRACE. An unknown name throws before the
// level is touched.
void setLogLevelFromString(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto it = s_logLevels().find(upper);
  if (it == s_logLevels().end()) throw std::runtime_error("no such log level : " + name);
  setLogLevel(it->second);
}

std::set<std::string> getAvailableLogLevels() {
  std::set<std::string> names;
  for (const auto& entry : s_logLevels()) names.insert(entry.first);
  return names;
}

std::string getErrorLevelAsString(LogLevel level) {
  auto it = s_logLevels2string().find(level);
  // A value outside the table also reads as "OFF".
  return it == s_logLevels2string().end() ? "OFF" : it->second;
}

std::string currentLogLevelAsString() { return getErrorLevelAsString(currentLogLevel()); }

void vlogMessage(LogLevel level, const char* file, int line, const char* function, const char* format, va_list args) {
  // A std::string cannot be built from a null pointer, so null names become empty.
  LogEvent event({}, level, file ? file : "", line, function ? function : "");
  char buffer[kMessageBuffer];
  const int n = std::vsnprintf(buffer, kMessageLimit, format, args);
  // vsnprintf returns the length the full text needs: 4094 fits, 4095 is already cut. The notice
  // goes out first, then the shortened record.
  if (n < 0 || static_cast<size_t>(n) >= kMessageLimit) {
    Logger::__logToAll(LogEvent(kTooLong, WARNING, event.file, line, event.function));
  }
  // After a formatting error the buffer's content cannot be relied on, so the record is sent with
  // an empty message.
  if (n < 0) buffer[0] = '\0';
  event.message = buffer;
  Logger::__logToAll(event);
}

void logMessage(LogLevel level, const char* file, int line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogMessage(level, file, line, function, format, args);
  va_end(args);
}

void logMessage(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogMessage(level, "", 0, "", format, args);
  va_end(args);
}

}  // namespace log
}  // namespace zolva
