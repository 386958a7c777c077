#pragma once
// The local stand-in for the calibration tool's download server (calibration_server.py, run by
// /usr/bin/python3 with python3-nacl on 127.0.0.1): it serves one folder per case under the folder
// it is given and ends when its standard input closes, that is with this object or the test.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// The server process; "port N" and "key HEX" (the archives' signing key) are read from its output.
struct CalibrationServer {
  pid_t pid = -1;
  int input = -1;
  int port = 0;
  std::string keyText;

  bool start(const std::string& script, const std::string& folder, std::string& why) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      why = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> words{"/usr/bin/python3", script, folder};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input = in[1];
    if (error != 0) {
      close(out[0]);
      why = "python3 could not be started";
      return false;
    }
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    while (fgets(line, sizeof line, lines) != nullptr) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.rfind("port ", 0) == 0) port = std::stoi(text.substr(5));
      if (text.rfind("key ", 0) == 0) {
        keyText = text.substr(4);
        break;
      }
    }
    fclose(lines);
    if (port == 0 || keyText.empty()) why = "the server did not start (is python3-nacl installed?)";
    return port != 0 && !keyText.empty();
  }

  ~CalibrationServer() {
    if (input >= 0) close(input);
    if (pid > 0) {
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
  }
};

}  // namespace testsupport
