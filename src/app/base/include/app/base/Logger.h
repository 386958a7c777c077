#pragma once
// The application's log sink: every record of the logging core becomes one line of
// ~/Zolva/logs/ZolvaHarthProcessor/ZolvaHarthProcessor.log, and the cloud client's diagnostics are
// routed into the same log. The file is bounded while the program runs: once it reaches
// kRotateSize it becomes ZolvaHarthProcessor.log.1 (replacing the one before) and a new file starts.

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

#include "cloud/zc.h"
#include "log/log.h"

namespace applog {

class Logger : public zolva::log::Logger {
 public:
  // Sets the process-wide level from "ZHP_LOG_LEVEL" (INFO when unset, or when it names no level,
  // which is then reported in the file), opens the log file (its tail is kept when it has grown
  // beyond 1 MiB) with the start banner, and hands the cloud client the matching level.
  Logger();
  // Leaves the logging core first, so a thread still logging either finishes its record before the
  // file goes or no longer reaches this sink.
  ~Logger() override;

  void log(const zolva::log::LogEvent& event) override;

  static juce::File logFile();
  static juce::File oldLogFile();  // the file before the last rotation
  static constexpr const char* kLineFormat = "%F %T.%Q %L [%f] %s";
  static constexpr juce::int64 kMaxInitialFileSize = 1024 * 1024;
  static constexpr juce::int64 kRotateSize = 2 * 1024 * 1024;

 private:
  // After a record: a file that reached kRotateSize becomes the old file. Under the logging core's
  // lock, like log().
  void rotateWhenFull(juce::int64 recordBytes);

  std::unique_ptr<juce::FileLogger> m_owned;
  juce::int64 m_fileSize = 0;  // what this logger knows of the file's size
  // Read on every logging thread; set once the file is open, cleared before it closes.
  std::atomic<juce::FileLogger*> m_fileLogger{nullptr};
};

// The process-wide file logger: the first call makes it, it lasts until the process ends. The
// program calls it before it reads its first settings file, so that what the reading reports
// reaches the log; the processor calls it too (a host without the program's shell).
Logger& processLogger();

// The cloud client's level for a process-wide level: 2 for TRACE and DEBUG, 1 for INFO and
// WARNING, 0 for ERROR and FATAL, -1 (off) for OFF.
log_level cloudLogLevel(zolva::log::LogLevel level);

// The cloud client's log callback: ERROR, WARNING and DEBUG records for its levels 0, 1 and 2,
// each only when the process-wide level lets it through; other levels make none.
void logZc(log_level level, const char* text);

}  // namespace applog
