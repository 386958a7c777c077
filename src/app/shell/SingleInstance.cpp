#include "app/shell/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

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

// Connects to the first instance's socket, trying `attempts` times 100 ms apart (it may be starting
// and not listen yet); the connected socket, or -1.
int connectToFirst(const std::string& path, int attempts) {
  sockaddr_un address;
  if (!fillAddress(path, address)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) ::usleep(100 * 1000);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  }
  ::close(fd);
  return -1;
}

// Sends the command line (cut at the limit) and closes the socket; true when all of it went.
bool sendAndClose(int fd, const std::string& commandLine, size_t limit) {
  const std::string message = commandLine.substr(0, limit);
  size_t done = 0;
  while (done < message.size()) {
    const ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
  return done == message.size();
}

// How many times a later launch tries to reach a first instance that holds the lock: 5 s.
constexpr int kConnectAttempts = 50;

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
    return;
  }
  ::close(m_lockFd);
  m_lockFd = -1;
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

bool SingleInstance::sendToFirst(const std::string& commandLine) {
  if (m_role != Role::Other) return false;
  const int fd = connectToFirst(m_socketPath, kConnectAttempts);
  return fd >= 0 && sendAndClose(fd, commandLine, kMaxMessage);
}

SingleInstance::HandOver SingleInstance::handToRunning(const std::string& name, const std::string& commandLine,
                                                       const std::string& folder) {
  std::string base;
  try {
    base = folder.empty() ? defaultFolder() : folder;
  } catch (const std::exception&) {
    return HandOver::NoneRunning;  // no folder: nothing can run there
  }
  const std::string socketPath = base + "/" + name + ".socket";
  // A first instance that listens answers at once.
  int fd = connectToFirst(socketPath, 1);
  if (fd >= 0) return sendAndClose(fd, commandLine, kMaxMessage) ? HandOver::Delivered : HandOver::NoAnswer;
  // Nobody listens: a first instance is starting (it holds the lock and listens moments later), or
  // none runs. Without the lock file no program ever ran here, and none is made.
  const std::string lockPath = base + "/" + name + ".lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (lockFd < 0) return HandOver::NoneRunning;
  const bool free = ::flock(lockFd, LOCK_EX | LOCK_NB) == 0;
  ::close(lockFd);  // releases it at once when taken
  if (free) return HandOver::NoneRunning;
  fd = connectToFirst(socketPath, kConnectAttempts);
  if (fd < 0) return HandOver::NoAnswer;
  return sendAndClose(fd, commandLine, kMaxMessage) ? HandOver::Delivered : HandOver::NoAnswer;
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
  ::close(fd);
  if (message.size() > kMaxMessage) message.resize(kMaxMessage);
  if (m_received) m_received(message);
}

}  // namespace shell
