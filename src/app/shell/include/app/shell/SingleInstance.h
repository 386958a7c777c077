#pragma once
// One running program per user and display session. The first launch holds a lock file and
// listens on a local socket beside it; a later launch hands its command line to the first over
// that socket and ends. Only a peer of the same user is heard, and at most kMaxMessage bytes.
//
// The folder is $XDG_RUNTIME_DIR (private to the user by the session's rules), else a private
// folder under the temporary folder that utils::ensurePrivateFolder checks.

#include <functional>
#include <memory>
#include <string>

namespace shell {

class SingleInstance {
 public:
  static constexpr size_t kMaxMessage = 4096;

  enum class Role { First, Other, Failed };

  // Takes the lock, or finds the first instance. `folder` empty: the folder described above.
  explicit SingleInstance(const std::string& name, const std::string& folder = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return m_role; }
  // Why the role is Failed.
  const std::string& error() const { return m_error; }

  // Other: sends the command line to the first instance; false when it could not be delivered.
  bool sendToFirst(const std::string& commandLine);

  // First: from now on calls `received` on the message thread with each later launch's command line.
  void listen(std::function<void(const std::string&)> received);

  // The folder that holds the lock and the socket.
  static std::string defaultFolder();

  // What a start that must not become the first instance (a launcher's "show the running program")
  // found: the running one took the command line, none runs, or one holds the lock but never took
  // the line (it is starting and hung, or it stopped listening).
  enum class HandOver { Delivered, NoneRunning, NoAnswer };
  // Hands `commandLine` to the running first instance without ever becoming one: it takes no lock
  // that a first start could find held (its only look at the lock is a moment's try).
  static HandOver handToRunning(const std::string& name, const std::string& commandLine,
                                const std::string& folder = {});

 private:
  void acceptOne();

  Role m_role = Role::Failed;
  std::string m_error;
  std::string m_lockPath;
  std::string m_socketPath;
  int m_lockFd = -1;
  int m_listenFd = -1;
  std::function<void(const std::string&)> m_received;
};

}  // namespace shell
