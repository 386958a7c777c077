#pragma once
// The shared test kit: temporary folders, log capture, file reading, polling and an unprivileged
// thread for every suite.
// Header only, so a suite that does not log links nothing more than the library it tests.

#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.h"

namespace testsupport {

// A fresh folder under the system's temporary directory, removed with all it holds when the
// object goes away (also when an assertion ends the test early).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zhp-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::string file(const std::string& name) const { return (m_path / name).string(); }
  // The names directly inside, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_path))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path m_path;
};

// The whole content of a file, empty when it cannot be read.
inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file's JSON document; the library's "discarded" value when it does not parse.
inline nlohmann::json readJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

// Polls condition until it holds or `limit` passes; whether it held. The bound is generous, as a
// loaded machine may be slow: only a failing test waits it out. The condition is asked once more
// at the end, so a success that comes with the deadline still counts.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(interval);
  }
  return static_cast<bool>(condition());
}

// The text of the exception f throws, or "(no error)".
template <typename F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// A sink that keeps every record while it exists; records may arrive from any thread. Given a level,
// it sets the process-wide level for its lifetime and restores the previous one afterwards (the
// level is global, so a test that changes it must put it back).
class LogCapture : public zolva::log::Logger {
 public:
  LogCapture() : m_restore(false), m_saved(zolva::log::currentLogLevel()) {}
  explicit LogCapture(zolva::log::LogLevel level) : m_restore(true), m_saved(zolva::log::currentLogLevel()) {
    zolva::log::setLogLevel(level);
  }
  ~LogCapture() override {
    if (m_restore) zolva::log::setLogLevel(m_saved);
  }

  void log(const zolva::log::LogEvent& event) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.push_back(event);
  }
  std::vector<zolva::log::LogEvent> events() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events;
  }
  // Whether a record with this level and message (and function, when given) arrived.
  bool has(zolva::log::LogLevel level, const std::string& message, const std::string& function = {}) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const auto& e : m_events) {
      if (e.level == level && e.message == message && (function.empty() || e.function == function)) return true;
    }
    return false;
  }
  // How many records with this level and message arrived.
  int count(zolva::log::LogLevel level, const std::string& message) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<int>(std::count_if(m_events.begin(), m_events.end(), [&](const zolva::log::LogEvent& e) {
      return e.level == level && e.message == message;
    }));
  }

 private:
  const bool m_restore;
  const zolva::log::LogLevel m_saved;
  mutable std::mutex m_mutex;
  std::vector<zolva::log::LogEvent> m_events;
};

// Runs f on a thread of its own that, when the process runs as root, acts as the unprivileged user
// 65534 ("nobody"), so that permission bits hold for it as for any user (root passes them all).
// Only that thread changes (threads that f starts inherit it); the rest of the process stays as it
// was. Rethrows what f throws.
inline void runUnprivileged(const std::function<void()>& f) {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      // The raw call changes this thread alone; the C library's wrapper would change them all.
      if (::geteuid() == 0 && ::syscall(SYS_setresuid, -1, 65534, -1) != 0) {
        throw std::runtime_error("cannot act as an unprivileged user");
      }
      f();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace testsupport
