#pragma once
// Values the program sets in its own environment for itself alone: a child process it starts gets
// the value the variable held when the program started.
//
// The program replaces a few variables at its start (a folder whose name its framework cannot hold,
// replaced by a name in /proc that means that folder only inside this process); every program it
// starts must see the user's own values instead.

#include <optional>
#include <string>
#include <vector>

namespace utils {

// Sets `name` to `value` (nullopt: removes it) in this process's environment, keeping the value it
// held before for the children. Only while no other thread runs (setenv is not thread-safe). A
// value set later by other means is no longer replaced for the children.
void setForThisProcessOnly(const std::string& name, const std::optional<std::string>& value);

// The environment a child process starts with: this process's environment as it is now, with each
// variable set by setForThisProcessOnly holding its value from before again.
class ChildEnvironment {
 public:
  ChildEnvironment();
  // A NULL-terminated list for execve and posix_spawn, valid while this object lives.
  char* const* get() const { return m_pointers.data(); }

 private:
  std::vector<std::string> m_entries;
  std::vector<char*> m_pointers;
};

}  // namespace utils
