#include "core/ExecCommand.h"

#include <cstdio>

#include "log/log.h"

namespace utils {

int execCommand(const std::string& command, std::string* output) {
  ZLOGS_TRACE("> " << command);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ZLOGS_ERROR("Failed to execute command: " << command);
    return -1;
  }
  char buffer[4096];
  if (output) {
    while (std::fgets(buffer, sizeof buffer, pipe)) output->append(buffer);
    ZLOGS_TRACE("< " << *output);
  } else {
    // Drain and drop: closing the pipe unread would kill a command that prints with SIGPIPE
    // depending on timing, and report that as its failure.
    while (std::fread(buffer, 1, sizeof buffer, pipe) > 0) {
    }
  }
  const int status = ::pclose(pipe);
  if (status != 0) ZLOGS_ERROR("Error running cmd: " << command);
  return status;
}

}  // namespace utils
