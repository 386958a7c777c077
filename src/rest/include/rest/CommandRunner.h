#pragma once
#include <string>

namespace rest {

// Runs `command` (a configured shell command line) with `argument` passed as its one extra
// argument: the shell sees the argument only as "$1", so nothing in it is ever parsed as shell
// syntax. Appends what the command writes to standard output to `output`. Returns the wait
// status (0 for success, exit code 1 gives 256) or -1 when the command cannot be started.
// Throws std::invalid_argument for an argument holding a NUL byte.
int runCommandWithArgument(const std::string& command, const std::string& argument, std::string& output);

}  // namespace rest
