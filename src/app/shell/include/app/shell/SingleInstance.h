#pragma once
// One running program per user and display session. The first launch holds a lock file and
// listens on a local socket beside it; a later launch hands its command line to the first over
// that socket and ends. Only a peer of the same user is heard, and at most kMaxMessage bytes.
//
// The hand-over: the later launch sends its command line and shuts its side for writing; the first
// reads up to the end (or the limit), answers with the one byte kTaken and closes. Only that byte
// counts as delivered: a first instance that is stopped or hung can still take the connection into
// its listen queue, and a launch that counted the connection as success would report a window it
// never showed. Every wait is bounded: connecting never blocks.
//
// The folder is $XDG_RUNTIME_DIR (private to the user by the session's rules), else a private
// folder under the temporary folder that utils::ensurePrivateFolder checks.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace shell {

class SingleInstance {
 public:
  static constexpr size_t kMaxMessage = 4096;
  // The first instance's answer once it has taken a command line.
  static constexpr char kTaken = '\x06';
  // How long a later launch waits for the first to listen (it may be starting) and to answer.
  static constexpr std::chrono::milliseconds kHandOverWait{5000};

  enum class Role { First, Other, Failed };

  // Takes the lock, or finds the first instance. `folder` empty: the folder described above.
  explicit SingleInstance(const std::string& name, const std::string& folder = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return m_role; }
  // Why the role is Failed.
  const std::string& error() const { return m_error; }

  // What a hand-over came to: the running program took the command line (it answered), none runs,
  // or one holds the lock but did not take the line in time (it is hung or stopped, or it has not
  // listened yet after the whole wait).
  enum class HandOver { Delivered, NoneRunning, NoAnswer };

  // Other: hands the command line to the first instance, waiting about `wait` in all for it. When
  // the lock comes free meanwhile (the first ended, or what held it was a launcher's look at it)
  // this launch takes it and is the first from then on: NoneRunning, and role() is First.
  HandOver sendToFirst(const std::string& commandLine, std::chrono::milliseconds wait = kHandOverWait);

  // First: from now on calls `received` on the message thread with each later launch's command line.
  void listen(std::function<void(const std::string&)> received);

  // The folder that holds the lock and the socket.
  static std::string defaultFolder();

  // Hands `commandLine` to the running first instance without ever becoming one (a launcher's "show
  // the running program"). Its only look at the lock is a moment's try, which a first start that
  // meets it waits out (sendToFirst).
  static HandOver handToRunning(const std::string& name, const std::string& commandLine, const std::string& folder = {},
                                std::chrono::milliseconds wait = kHandOverWait);

 private:
  void acceptOne();
  // Other: takes the lock when it has come free, and becomes the first.
  bool takeFreedLock();

  Role m_role = Role::Failed;
  std::string m_error;
  std::string m_lockPath;
  std::string m_socketPath;
  int m_lockFd = -1;
  int m_listenFd = -1;
  std::function<void(const std::string&)> m_received;
};

}  // namespace shell
