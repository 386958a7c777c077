#include "core/ExecCommand.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/ChildEnvironment.h"
#include "log/log.h"

namespace utils {

int execCommand(const std::string& command, std::string* output) {
  ZLOGS_TRACE("> " << command);
  int fds[2];
  pid_t pid = -1;
  int started = -1;
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    const ChildEnvironment environment;
    started = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environment.get());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (started != 0) ::close(fds[0]);
  }
  if (started != 0) {
    ZLOGS_ERROR("Failed to execute command: " << command);
    return -1;
  }
  // Read to the end even when nothing is kept: closing the pipe unread would kill a command that
  // prints with SIGPIPE depending on timing, and report that as its failure.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      if (output) output->append(buffer, std::size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  if (output) ZLOGS_TRACE("< " << *output);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  if (status != 0) ZLOGS_ERROR("Error running cmd: " << command);
  return status;
}

}  // namespace utils
