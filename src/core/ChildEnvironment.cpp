/*
 * Lets this process hold an environment variable at one value while its children get another.
 * setForThisProcessOnly records the former value beside the new one; ChildEnvironment then builds
 * an environment array with the former values put back.
 */
#include "core/ChildEnvironment.h"

#include <cstdlib>
#include <map>
#include <mutex>

extern char** environ;

namespace utils {
namespace {

std::optional<std::string> current(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

struct Replaced {
  std::optional<std::string> before;  // what children get
  std::optional<std::string> set;     // what this process holds instead
};

std::mutex g_lock;
std::map<std::string, Replaced> g_replaced;

}  // namespace

void setForThisProcessOnly(const std::string& name, const std::optional<std::string>& value) {
  const std::lock_guard<std::mutex> guard(g_lock);
  const std::optional<std::string> now = current(name);
  auto known = g_replaced.find(name);
  // A value set since by anyone else is the one children get from now on.
  if (known == g_replaced.end())
    known = g_replaced.emplace(name, Replaced{now, value}).first;
  else if (known->second.set != now)
    known->second.before = now;
  known->second.set = value;
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

ChildEnvironment::ChildEnvironment() {
  const std::lock_guard<std::mutex> guard(g_lock);
  std::map<std::string, std::optional<std::string>> given;
  // An override counts only while the variable still holds what was set here; if something else
  // has changed it since, children get the present value.
  for (const auto& [name, replaced] : g_replaced)
    if (current(name) == replaced.set) given.emplace(name, replaced.before);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (given.count(text.substr(0, text.find('='))) == 0) m_entries.push_back(text);
  }
  for (const auto& [name, value] : given)
    if (value) m_entries.push_back(name + "=" + *value);
  // Pointers are taken only once m_entries is complete, because its growth can move the strings.
  // The final null ends the array, as posix_spawn expects.
  for (auto& entry : m_entries) m_pointers.push_back(entry.data());
  m_pointers.push_back(nullptr);
}

}  // namespace utils
