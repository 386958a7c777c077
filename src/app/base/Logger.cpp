#include "app/base/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/base/LocalAccountService.h"
#include "app/base/OutsideFiles.h"
#include "core/Utf8.h"

namespace applog {
namespace {

const char* const kWelcome =
    "Zolva Harth Processor \n"
    "**********************************************************";

// The record's bytes as text: UTF-8 when they are, otherwise each byte as its Latin-1 character,
// so no record is refused or altered beyond recognition.
juce::String toJuceString(const std::string& text) {
  // Well formed only: the framework's own test lets overlong forms through, which its later
  // conversions copy past their buffers.
  if (utils::utf8InvalidAt(text) == std::string::npos)
    return juce::String(juce::CharPointer_UTF8(text.data()), juce::CharPointer_UTF8(text.data() + text.size()));
  juce::String out;
  out.preallocateBytes(text.size() * 2);
  for (unsigned char c : text) out += static_cast<juce::juce_wchar>(c);
  return out;
}

// The log names the signed-in account: its folder and file are the user's alone, also when an
// earlier version left them open to others.
void makeFolderPrivate(const juce::File& file) {
  const juce::File folder = file.getParentDirectory();
  folder.createDirectory();
  ::chmod(folder.getFullPathName().toRawUTF8(), 0700);
  const int fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void makeFilePrivate(const juce::File& file) { ::chmod(file.getFullPathName().toRawUTF8(), 0600); }

}  // namespace

juce::File Logger::logFile() {
  return outside::homeFolder().getChildFile("Zolva/logs/ZolvaHarthProcessor/ZolvaHarthProcessor.log");
}

juce::File Logger::oldLogFile() { return logFile().getSiblingFile("ZolvaHarthProcessor.log.1"); }

Logger::Logger() : zolva::log::Logger(Unlisted{}) {
  // Listed only now that the object is complete: other threads may already log.
  list();
  std::string badLevel;
  if (const char* level = std::getenv("ZHP_LOG_LEVEL")) {
    try {
      zolva::log::setLogLevelFromString(level);
    } catch (const std::exception& e) {
      // An unknown name must not stop the program: keep INFO and say so in the file.
      zolva::log::setLogLevel(zolva::log::INFO);
      badLevel = e.what();
    }
  } else {
    zolva::log::setLogLevel(zolva::log::INFO);
  }

  const juce::File file = logFile();
  makeFolderPrivate(file);
  m_owned = std::make_unique<juce::FileLogger>(file, kWelcome, kMaxInitialFileSize);
  // Trimming a grown file writes it anew, with the default mode.
  makeFilePrivate(file);
  m_fileSize = file.getSize();
  m_fileLogger.store(m_owned.get(), std::memory_order_release);

  if (!badLevel.empty()) ZLOGS_WARNING(badLevel);

  zc_log_set_callback(cloudLogLevel(zolva::log::currentLogLevel()), &logZc);
}

Logger::~Logger() {
  unlist();
  m_fileLogger.store(nullptr, std::memory_order_release);
  m_owned.reset();
}

void Logger::log(const zolva::log::LogEvent& event) {
  juce::FileLogger* file = m_fileLogger.load(std::memory_order_acquire);
  if (file == nullptr) return;
  // Names from the graph, peers and files reach the records as they came: their control characters
  // (C0, DEL, C1, also a byte read as Latin-1) are escaped, so that no record recolours the terminal
  // a `tail -f` shows it in, or forges a line of its own.
  // A folder the program reaches through a handle is named by its own path.
  const std::string printed =
      utils::printable(toJuceString(outside::withFolderNames(event.toString(kLineFormat))).toStdString());
  // One write per record, as the framework's logger appends; but a record the file does not take
  // (a read-only or full home) goes to the standard error, so that a failure it reports still
  // reaches someone.
  const std::string record = printed + "\r\n";
  const int fd =
      ::open(file->getLogFile().getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const bool written = fd >= 0 && ::write(fd, record.data(), record.size()) == ssize_t(record.size());
  if (fd >= 0) ::close(fd);
  if (!written) {
    std::fprintf(stderr, "%s\n", printed.c_str());
    return;
  }
  rotateWhenFull(static_cast<juce::int64>(record.size()));
}

void Logger::rotateWhenFull(juce::int64 recordBytes) {
  m_fileSize += recordBytes;
  if (m_fileSize < kRotateSize) return;
  // The file itself decides: another process of the program may have written to it, or removed it.
  const juce::File file = logFile();
  m_fileSize = file.getSize();
  if (m_fileSize < kRotateSize) return;
  // The logger opens the file anew for every record: after the rename the next record starts a new
  // file, which is made here so that it is private from its first byte.
  if (std::rename(file.getFullPathName().toRawUTF8(), oldLogFile().getFullPathName().toRawUTF8()) != 0) return;
  makeFolderPrivate(file);
  m_fileSize = 0;
}

Logger& processLogger() {
  static Logger theLogger;
  return theLogger;
}

log_level cloudLogLevel(zolva::log::LogLevel level) {
  switch (level) {
    case zolva::log::TRACE:
    case zolva::log::DEBUG_LEVEL:
      return ZC_LOG_DEBUG;
    case zolva::log::INFO:
    case zolva::log::WARNING:
      return ZC_LOG_WARN;
    case zolva::log::ERROR:
    case zolva::log::FATAL:
      return ZC_LOG_ERROR;
    case zolva::log::OFF:
      break;
  }
  return ZC_LOG_QUIET;
}

void logZc(log_level level, const char* text) {
  zolva::log::LogLevel recordLevel;
  switch (level) {
    case ZC_LOG_ERROR:
      recordLevel = zolva::log::ERROR;
      break;
    case ZC_LOG_WARN:
      recordLevel = zolva::log::WARNING;
      // What scripts/run set up on purpose is no warning.
      if (text != nullptr) {
        const std::string expected = localaccounts::expectedOverride(text);
        if (!expected.empty()) {
          if (zolva::log::currentLogLevel() > zolva::log::INFO) return;
          zolva::log::logMessage(zolva::log::INFO, __FILE__, __LINE__, "logZc", "%s", expected.c_str());
          return;
        }
      }
      break;
    case ZC_LOG_DEBUG:
      recordLevel = zolva::log::DEBUG_LEVEL;
      break;
    default:
      return;
  }
  if (zolva::log::currentLogLevel() > recordLevel) return;
  zolva::log::logMessage(recordLevel, __FILE__, __LINE__, "logZc", "%s", text != nullptr ? text : "");
}

}  // namespace applog
