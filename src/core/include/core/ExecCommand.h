#pragma once
#include <string>

namespace utils {

// Runs a command through the shell and waits for it. When output is given, the command's standard
// output is appended to it. Returns 0 on success, -1 when the command could not be started, and
// otherwise the wait status as pclose reports it (exit code 1 gives 256).
int execCommand(const std::string& command, std::string* output = nullptr);

}  // namespace utils
