#pragma once
// A private home for one test: HOME and XDG_CONFIG_HOME point into a fresh temporary folder while
// the object lives, so settings, filter stores and session files never touch the real user's.

#include <stdlib.h>

#include <optional>
#include <string>

#include "support/TestSupport.h"

namespace apptest {

class TempHome {
 public:
  TempHome() : m_dir("zhp-home"), m_home(saved("HOME")), m_config(saved("XDG_CONFIG_HOME")) {
    ::setenv("HOME", m_dir.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (m_dir.path() / ".config").c_str(), 1);
  }
  ~TempHome() {
    restore("HOME", m_home);
    restore("XDG_CONFIG_HOME", m_config);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return m_dir.path(); }
  std::filesystem::path config() const { return m_dir.path() / ".config"; }

 private:
  static std::optional<std::string> saved(const char* name) {
    const char* value = ::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  testsupport::TempDir m_dir;
  std::optional<std::string> m_home;
  std::optional<std::string> m_config;
};

}  // namespace apptest
