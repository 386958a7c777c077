#pragma once
// What the programs that host the device side for outside clients share: an orderly stop on
// SIGINT and SIGTERM, command lines read from standard input, "--help" and "--log LEVEL".

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"

namespace testsupport {

// SIGINT and SIGTERM as a request to stop. Made first thing in main, before any thread starts:
// every thread inherits the blocked signals, so none is killed by them, and the program reads the
// signal as the end of its input and shuts down in order (calls cancelled, announcements
// withdrawn, exit status 0).
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGINT);
    sigaddset(&m_set, SIGTERM);
    const int rv = pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
    if (rv != 0) throw std::runtime_error(std::string("pthread_sigmask: ") + std::strerror(rv));
    m_fd = ::signalfd(-1, &m_set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_fd < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
  }
  ~StopSignals() { ::close(m_fd); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The next line of standard input, without its line end. False at the end of the input and once
  // a stop signal has come (lines not yet read are then left).
  bool readLine(std::string& line) {
    for (;;) {
      if (m_signal != 0) return false;
      const auto end = m_buffer.find('\n');
      if (end != std::string::npos) {
        line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return true;
      }
      if (m_inputEnded) {
        if (m_buffer.empty()) return false;
        line.swap(m_buffer);
        m_buffer.clear();
        return true;
      }
      wait(true);
    }
  }

  // Waits for a stop signal alone, for a program that reads no input.
  void waitForSignal() {
    while (m_signal == 0) wait(false);
  }

  // The signal that asked to stop, 0 while none has.
  int received() const { return m_signal; }

 private:
  void wait(bool input) {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, input ? 2 : 1, -1) < 0) {
      if (errno != EINTR) m_inputEnded = true;
      return;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        m_signal = static_cast<int>(info.ssi_signo);
      return;
    }
    if (input && fds[1].revents != 0) {
      char chunk[4096];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n > 0)
        m_buffer.append(chunk, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        m_inputEnded = true;
    }
  }

  sigset_t m_set;
  int m_fd = -1;
  int m_signal = 0;
  bool m_inputEnded = false;
  std::string m_buffer;
};

// Log records on standard error, one line each, from its construction to its destruction.
class StderrLog : public zolva::log::Logger {
 public:
  void log(const zolva::log::LogEvent& event) override {
    const std::string line = event.toString("%H:%M:%S.%Q %L %f: %s") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

// Takes "--help" and "--log LEVEL" from the command line and answers the other arguments.
// "--help" prints `usage` on standard output and exits 0; "--log" sets the process-wide level
// (WARNING when not given); a missing or unknown level prints the problem and the usage on
// standard error and exits 2.
inline std::vector<std::string> takeCommonOptions(int argc, char** argv, const std::string& usage) {
  std::vector<std::string> rest;
  std::string level = "WARNING";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << usage << std::flush;
      std::exit(0);
    }
    if (a == "--log") {
      if (i + 1 >= argc) {
        std::cerr << "missing value of --log\n" << usage;
        std::exit(2);
      }
      level = argv[++i];
      continue;
    }
    rest.push_back(a);
  }
  try {
    zolva::log::setLogLevelFromString(level);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << usage;
    std::exit(2);
  }
  return rest;
}

}  // namespace testsupport
