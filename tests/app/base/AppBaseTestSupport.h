#pragma once
// Test helpers for the application base: a private home and configuration folder for each test.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace appbasetest {

// Sets an environment variable (or removes it, for nullopt) for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
    if (const char* old = ::getenv(m_name.c_str())) m_old = old;
    if (value)
      ::setenv(m_name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(m_name.c_str());
  }
  ~ScopedEnv() {
    if (m_old)
      ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
      ::unsetenv(m_name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

// HOME in a fresh temporary folder, XDG_CONFIG_HOME and XDG_CONFIG_DIRS unset.
class PrivateHome {
 public:
  PrivateHome()
      : m_dir("app-base-home"),
        m_home("HOME", m_dir.path().string()),
        m_config("XDG_CONFIG_HOME", std::nullopt),
        m_dirs("XDG_CONFIG_DIRS", std::nullopt) {}
  std::string path() const { return m_dir.path().string(); }
  const testsupport::TempDir& dir() const { return m_dir; }

 private:
  testsupport::TempDir m_dir;
  ScopedEnv m_home, m_config, m_dirs;
};

}  // namespace appbasetest
