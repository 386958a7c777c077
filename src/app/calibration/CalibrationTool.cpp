/*
 * Works out where the calibration tool lies, launches it as a child process and keeps the pids of
 * launched children until they are reaped. start() adds a pid to the list, reapFinished() drops
 * those that have ended, and runningCount() counts what is left, so the count is as fresh as the
 * last reapFinished(). One mutex guards the list for all three.
 */
#include "app/calibration/CalibrationTool.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/ChildEnvironment.h"

namespace calibration {

namespace {

std::mutex s_mutex;
std::vector<pid_t> s_children;

std::string environmentText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::string toolPath() {
  const std::string explicitPath = environmentText("ZHP_CALIBRATION_TOOL");
  if (!explicitPath.empty()) return explicitPath;
  std::string data = environmentText("XDG_DATA_HOME");
  // XDG base directories must be absolute: a relative value counts as unset.
  if (data.empty() || data[0] != '/') {
    const std::string home = environmentText("HOME");
    if (home.empty()) return {};
    data = home + "/.local/share";
  }
  return data + "/zolva/harth/ZolvaHarth";
}

pid_t start(const std::string& path, const std::vector<std::string>& arguments, bool searchPath) {
  std::vector<std::string> words;
  words.push_back(path);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into words, which must not change until the spawn call returns.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the tool outlives the window's process group and its terminal signals.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  const utils::ChildEnvironment environment;
  const int result = searchPath
                         ? ::posix_spawnp(&child, path.c_str(), nullptr, &attributes, argv.data(), environment.get())
                         : ::posix_spawn(&child, path.c_str(), nullptr, &attributes, argv.data(), environment.get());
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error code rather than setting errno, so it is copied there for the
  // caller that sees -1.
  if (result != 0) {
    errno = result;
    return -1;
  }
  std::lock_guard<std::mutex> lock(s_mutex);
  s_children.push_back(child);
  return child;
}

void reapFinished() {
  std::lock_guard<std::mutex> lock(s_mutex);
  for (auto it = s_children.begin(); it != s_children.end();) {
    int status = 0;
    // WNOHANG returns 0 for a child still running, which stays listed; ECHILD means there is
    // nothing left to wait for, so that pid goes too.
    const pid_t done = ::waitpid(*it, &status, WNOHANG);
    if (done == *it || (done < 0 && errno == ECHILD))
      it = s_children.erase(it);
    else
      ++it;
  }
}

int runningCount() {
  std::lock_guard<std::mutex> lock(s_mutex);
  return static_cast<int>(s_children.size());
}

}  // namespace calibration
