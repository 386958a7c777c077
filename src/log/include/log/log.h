#pragma once
// Process-wide levelled logging. Records go to every registered sink; the core writes nothing itself.

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <set>
#include <sstream>
#include <string>

#include <pthread.h>

namespace zolva {
namespace log {

// The level names are part of the logging API, but JUCE defines DEBUG as a macro for every target
// that links it: the enumerator is declared with the macro set aside, and the call-site macros below
// name the level through DEBUG_LEVEL, so this header compiles with -DDEBUG=1 as well.
#pragma push_macro("DEBUG")
#undef DEBUG
enum LogLevel : int { TRACE = 0, DEBUG = 1, INFO = 2, WARNING = 3, ERROR = 4, FATAL = 5, OFF = 6 };
#pragma pop_macro("DEBUG")
constexpr LogLevel DEBUG_LEVEL = static_cast<LogLevel>(1);

class LogEvent {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

  LogEvent(std::string message, LogLevel level, std::string file, int line, std::string function);

  // Renders the record by a pattern: "%Q" milliseconds, "%L" level, "%l" file[:line], "%f" function,
  // "%i" thread, "%s" message (first occurrence of each); every other conversion is strftime's on
  // local time. Substituted fields are printed literally, a '%' inside them included.
  std::string toString(const std::string& pattern) const;

  LogLevel level;
  std::string file;
  int line;
  std::string function;
  std::string message;
  TimePoint time;
  pthread_t thread;
};

// A sink. The base lists the sink when constructed and unlists it when destroyed. Calls to log()
// never overlap; they arrive on the logging thread (possibly the audio thread), so log() must be
// quick, must not log and must not create or destroy sinks.
// The base lists the sink before the derived part is built and unlists it only after the derived
// part is gone: a sink that may be built or destroyed while other threads log (a static one at
// exit) starts with Unlisted and calls list() at the end of its constructor, and calls unlist()
// first in its own destructor.
class Logger {
 public:
  Logger();
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  virtual void log(const LogEvent& event) = 0;

  // Hands a record to every listed sink, oldest first. A sink that throws is skipped; the others
  // still see the record and nothing escapes to the caller.
  static void __logToAll(const LogEvent& event);

 protected:
  // For sinks that may be built while other threads log: the base leaves the sink off the list,
  // and the derived constructor calls list() once it is complete.
  struct Unlisted {};
  explicit Logger(Unlisted) {}
  void list();
  // Takes the sink off the list now (idempotent), waiting for a record being handed to it on
  // another thread. A sink whose log() uses members calls this first in its own destructor: the
  // base destructor unlists only after those members are gone.
  void unlist();
};

namespace detail {
// Read by every call site without a lock; inline so a filtered call is one load and one compare.
inline std::atomic<int> s_logLevel{INFO};
}  // namespace detail

inline LogLevel currentLogLevel() { return static_cast<LogLevel>(detail::s_logLevel.load(std::memory_order_relaxed)); }
inline void setLogLevel(LogLevel level) { detail::s_logLevel.store(level, std::memory_order_relaxed); }
// Case-insensitive ("C" locale). Throws std::runtime_error "no such log level : <name>".
void setLogLevelFromString(const std::string& name);
std::set<std::string> getAvailableLogLevels();
std::string currentLogLevelAsString();
std::string getErrorLevelAsString(LogLevel level);

void logMessage(LogLevel level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void logMessage(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vlogMessage(LogLevel level, const char* file, int line, const char* function, const char* format, va_list args);

}  // namespace log
}  // namespace zolva

// Call-site macros: the level test comes first, so a filtered call costs one comparison and
// formats nothing.
#define ZLOG(level, ...)                                                            \
  do {                                                                              \
    if (::zolva::log::currentLogLevel() <= (level))                                 \
      ::zolva::log::logMessage((level), __FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)

// The same record under another function's name: the operation a helper, a lambda or a task
// works for, so that the record names that operation rather than the code that wrote it.
#define ZLOG_UNDER(level, function, ...)                                              \
  do {                                                                                \
    if (::zolva::log::currentLogLevel() <= (level))                                   \
      ::zolva::log::logMessage((level), __FILE__, __LINE__, (function), __VA_ARGS__); \
  } while (0)

#define ZLOG_TRACE(...) ZLOG(::zolva::log::TRACE, __VA_ARGS__)
#define ZLOG_DEBUG(...) ZLOG(::zolva::log::DEBUG_LEVEL, __VA_ARGS__)
#define ZLOG_INFO(...) ZLOG(::zolva::log::INFO, __VA_ARGS__)
#define ZLOG_WARNING(...) ZLOG(::zolva::log::WARNING, __VA_ARGS__)
#define ZLOG_ERROR(...) ZLOG(::zolva::log::ERROR, __VA_ARGS__)
#define ZLOG_FATAL(...) ZLOG(::zolva::log::FATAL, __VA_ARGS__)

// Stream form: ZLOGS(INFO, "Setting '" << key << "'"). The text is composed first and handed over
// through "%s", so a '%' in a key, path or value is printed as it is. An exception raised while
// composing is swallowed.
#define ZLOGS(level, stream_expr)                                                                          \
  do {                                                                                                     \
    if (::zolva::log::currentLogLevel() <= (level)) {                                                      \
      try {                                                                                                \
        std::ostringstream zlog_stream_;                                                                   \
        zlog_stream_ << stream_expr;                                                                       \
        ::zolva::log::logMessage((level), __FILE__, __LINE__, __func__, "%s", zlog_stream_.str().c_str()); \
      } catch (...) {                                                                                      \
        /* composing a record never ends the operation that logs it */                                     \
      }                                                                                                    \
    }                                                                                                      \
  } while (0)

#define ZLOGS_TRACE(s) ZLOGS(::zolva::log::TRACE, s)
#define ZLOGS_DEBUG(s) ZLOGS(::zolva::log::DEBUG_LEVEL, s)
#define ZLOGS_INFO(s) ZLOGS(::zolva::log::INFO, s)
#define ZLOGS_WARNING(s) ZLOGS(::zolva::log::WARNING, s)
#define ZLOGS_ERROR(s) ZLOGS(::zolva::log::ERROR, s)
#define ZLOGS_FATAL(s) ZLOGS(::zolva::log::FATAL, s)
