/*
 * Runs a shell command with one value as its argument and gathers its standard output through a
 * pipe until end of file. It then reaps the child and returns its wait status, or -1 when the
 * pipe, the spawn or the wait fails.
 */
#include "rest/CommandRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/ChildEnvironment.h"

namespace rest {

int runCommandWithArgument(const std::string& command, const std::string& argument, std::string& output) {
  if (argument.find('\0') != std::string::npos) throw std::invalid_argument("Value contains a NUL byte");
  // The configured command keeps its shell syntax; the value only ever arrives as "$1".
  const std::string script = command + " \"$1\"";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const char* argv[] = {"sh", "-c", script.c_str(), "sh", argument.c_str(), nullptr};
  pid_t pid = -1;
  const utils::ChildEnvironment environment;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environment.get());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read below would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // The raw wait status, not the exit code: a command that exits with 1 gives 256 on Linux.
  return status;
}

}  // namespace rest
