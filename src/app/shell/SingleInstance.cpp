#include "app/shell/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <juce_events/juce_events.h>

#include "core/PrivateFolder.h"
#include "log/log.h"

namespace shell {

namespace {

// How long the first instance waits for a later launch's bytes before it gives up on it.
constexpr int kReadTimeoutMs = 500;

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

using Clock = std::chrono::steady_clock;

// How often a later launch looks again for a first instance that does not listen yet.
constexpr std::chrono::milliseconds kRetryPause{50};

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Waits for `events` on `fd` until the deadline; a signal that interrupts the wait does not end it.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd waiting{fd, events, 0};
    const int ready = ::poll(&waiting, 1, millisecondsUntil(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

enum class Reach { Connected, NobodyListens, QueueFull };

// One connection attempt that never blocks: a first instance that no longer accepts (stopped, or
// its message thread hung) fills its listen queue, and a blocking connect would then wait for as
// long as it stays so.
int tryConnect(const std::string& path, Reach& reach) {
  reach = Reach::NobodyListens;
  sockaddr_un address;
  if (!fillAddress(path, address)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    reach = Reach::Connected;
    return fd;
  }
  if (errno == EAGAIN) reach = Reach::QueueFull;
  ::close(fd);
  return -1;
}

// Sends the command line (cut at the limit), ends the sending side and waits for the first
// instance's answer; true only when it answered that it took the line. Closes the socket.
bool exchange(int fd, const std::string& commandLine, size_t limit, Clock::time_point deadline) {
  const std::string message = commandLine.substr(0, limit);
  size_t done = 0;
  while (done < message.size()) {
    const ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) break;
    } else {
      break;
    }
  }
  char answer = 0;
  bool taken = false;
  if (done == message.size() && ::shutdown(fd, SHUT_WR) == 0) {
    while (waitFor(fd, POLLIN, deadline)) {
      const ssize_t n = ::recv(fd, &answer, 1, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      taken = n == 1 && answer == SingleInstance::kTaken;
      break;
    }
  }
  ::close(fd);
  return taken;
}

// The hand-over both kinds of later launch make. `lockFree` tells whether the lock is free (no
// first instance holds it); it is asked whenever nobody listens and before giving up.
SingleInstance::HandOver handOver(const std::string& socketPath, const std::string& commandLine,
                                  std::chrono::milliseconds wait, const std::function<bool()>& lockFree) {
  using HandOver = SingleInstance::HandOver;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    Reach reach;
    const int fd = tryConnect(socketPath, reach);
    if (fd >= 0) {
      // A first instance that has just begun to listen still has the rest of its start to run
      // before it answers: it gets at least half the wait.
      const auto answerBy = std::max(deadline, Clock::now() + wait / 2);
      if (exchange(fd, commandLine, SingleInstance::kMaxMessage, answerBy)) return HandOver::Delivered;
      // No answer: hung or stopped, or it ended in between and the lock is free again.
      return lockFree() ? HandOver::NoneRunning : HandOver::NoAnswer;
    }
    // Nobody listens: a first instance is starting (it holds the lock and listens moments later),
    // or none runs.
    if (reach == Reach::NobodyListens && lockFree()) return HandOver::NoneRunning;
    if (Clock::now() >= deadline) return lockFree() ? HandOver::NoneRunning : HandOver::NoAnswer;
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, deadline - Clock::now()));
  }
}

}  // namespace

std::string SingleInstance::defaultFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime && *runtime && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid())
    return runtime;
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/zolva-harth-processor-" + std::to_string(::getuid());
  utils::ensurePrivateFolder(folder);
  return folder;
}

SingleInstance::SingleInstance(const std::string& name, const std::string& folder) {
  std::string base;
  try {
    base = folder.empty() ? defaultFolder() : folder;
  } catch (const std::exception& e) {
    m_error = e.what();
    return;
  }
  m_lockPath = base + "/" + name + ".lock";
  m_socketPath = base + "/" + name + ".socket";
  m_lockFd = ::open(m_lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_lockFd < 0) {
    m_error = "cannot open " + m_lockPath + ": " + std::strerror(errno);
    return;
  }
  if (::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0) {
    m_role = Role::First;
    return;
  }
  if (errno != EWOULDBLOCK) {
    m_error = "cannot lock " + m_lockPath + ": " + std::strerror(errno);
    ::close(m_lockFd);
    m_lockFd = -1;
    return;
  }
  // Kept open: the lock may come free during the hand-over (sendToFirst).
  m_role = Role::Other;
}

SingleInstance::~SingleInstance() {
  if (m_listenFd >= 0) {
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
      juce::LinuxEventLoop::unregisterFdCallback(m_listenFd);
    ::close(m_listenFd);
    ::unlink(m_socketPath.c_str());
  }
  if (m_lockFd >= 0) ::close(m_lockFd);
}

SingleInstance::HandOver SingleInstance::sendToFirst(const std::string& commandLine, std::chrono::milliseconds wait) {
  if (m_role != Role::Other) return HandOver::NoneRunning;
  return handOver(m_socketPath, commandLine, wait, [this] { return takeFreedLock(); });
}

bool SingleInstance::takeFreedLock() {
  if (m_role != Role::Other || m_lockFd < 0) return false;
  if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) return false;
  m_role = Role::First;
  return true;
}

SingleInstance::HandOver SingleInstance::handToRunning(const std::string& name, const std::string& commandLine,
                                                       const std::string& folder, std::chrono::milliseconds wait) {
  std::string base;
  try {
    base = folder.empty() ? defaultFolder() : folder;
  } catch (const std::exception&) {
    return HandOver::NoneRunning;  // no folder: nothing can run there
  }
  const std::string lockPath = base + "/" + name + ".lock";
  return handOver(base + "/" + name + ".socket", commandLine, wait, [&lockPath] {
    // Without the lock file no program ever ran here, and none is made.
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (lockFd < 0) return true;
    const bool free = ::flock(lockFd, LOCK_EX | LOCK_NB) == 0;
    ::close(lockFd);  // releases it at once when taken
    return free;
  });
}

void SingleInstance::listen(std::function<void(const std::string&)> received) {
  if (m_role != Role::First || m_listenFd >= 0) return;
  m_received = std::move(received);
  sockaddr_un address;
  if (!fillAddress(m_socketPath, address)) return;
  ::unlink(m_socketPath.c_str());  // left by a first instance that was killed; we hold the lock
  m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_listenFd < 0) return;
  const mode_t previous = ::umask(0077);
  const bool bound = ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(previous);
  if (!bound || ::listen(m_listenFd, 4) != 0) {
    ZLOG_WARNING("Cannot listen for later launches on %s: %s", m_socketPath.c_str(), std::strerror(errno));
    ::close(m_listenFd);
    m_listenFd = -1;
    return;
  }
  juce::LinuxEventLoop::registerFdCallback(m_listenFd, [this](int) { acceptOne(); });
}

void SingleInstance::acceptOne() {
  const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
    ZLOG_WARNING("Ignored a launch message from another user");
    ::close(fd);
    return;
  }
  std::string message;
  char buffer[1024];
  pollfd waiting{fd, POLLIN, 0};
  while (message.size() < kMaxMessage && ::poll(&waiting, 1, kReadTimeoutMs) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    message.append(buffer, size_t(n));
  }
  // Taken: the launch may now say so. One that has gone meanwhile gets nothing, and no SIGPIPE.
  const ssize_t answered = ::send(fd, &kTaken, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)answered;
  ::close(fd);
  if (message.size() > kMaxMessage) message.resize(kMaxMessage);
  if (m_received) m_received(message);
}

}  // namespace shell
